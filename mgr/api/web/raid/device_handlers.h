// The NVMe and SCSI drive reads of the web API. These drives are in no store: every request
// asks the engine for its listing anew, an NVMe listing within 5 seconds.
#ifndef TOLVA_MGR_API_WEB_RAID_DEVICE_HANDLERS_H_
#define TOLVA_MGR_API_WEB_RAID_DEVICE_HANDLERS_H_

#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/usecases/device_usecases.h"

namespace tolvamgr::api::web::raid {

using httpserver::HttpContext;

class NVMeDriveHandler {
 public:
  explicit NVMeDriveHandler(std::shared_ptr<quorvex::TolvaAPIClient> client);
  void GetNDList(HttpContext& c);
  void NDListFilterOptions(HttpContext& c);
  void GetND(HttpContext& c);

 private:
  usecases::NVMeDriveUsecase ndUsecase;
};

class SCSIDriveHandler {
 public:
  explicit SCSIDriveHandler(std::shared_ptr<quorvex::TolvaAPIClient> client);
  void GetSDList(HttpContext& c);
  void SDListFilterOptions(HttpContext& c);
  void GetSD(HttpContext& c);

 private:
  usecases::SCSIDriveUsecase sdUsecase;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_DEVICE_HANDLERS_H_
