// Lists the NVMe devices visible to the engine, which new physical drives are made from. Each
// request asks the engine again; nothing is cached.
#ifndef TOLVA_MGR_API_EXTERNAL_RAID_NVME_DRIVE_HANDLER_H_
#define TOLVA_MGR_API_EXTERNAL_RAID_NVME_DRIVE_HANDLER_H_

#include <functional>
#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/usecases/device_usecases.h"

namespace tolvamgr::api::external::raid {

class NVMeDriveHandler {
 public:
  explicit NVMeDriveHandler(std::shared_ptr<quorvex::TolvaAPIClient> client);

  // GET /api/v1/nvme_devices
  void GetNdList(httpserver::HttpContext& ctx);
  // GET /api/v1/nvme_devices/numa/:node
  void GetNdListOfNuma(httpserver::HttpContext& ctx);

 private:
  void answerList(httpserver::HttpContext& ctx,
                  const std::function<bool(const entity::NVMeDriveEntity&)>& keep);

  usecases::NVMeDriveUsecase ndUsecase_;
};

}  // namespace tolvamgr::api::external::raid

#endif  // TOLVA_MGR_API_EXTERNAL_RAID_NVME_DRIVE_HANDLER_H_
