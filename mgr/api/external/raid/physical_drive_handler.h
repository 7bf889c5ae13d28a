// The physical-drive routes outside callers read: the lists by filter and one drive. Changes
// wait for the task manager and are not served here yet.
#ifndef TOLVA_MGR_API_EXTERNAL_RAID_PHYSICAL_DRIVE_HANDLER_H_
#define TOLVA_MGR_API_EXTERNAL_RAID_PHYSICAL_DRIVE_HANDLER_H_

#include <functional>
#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_precheck.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"

namespace tolvamgr::api::external::raid {

class PhysicalDriveHandler {
 public:
  PhysicalDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                       std::shared_ptr<const usecases::HostInfo> host);

  // GET /api/v1/physical_drives
  void GetPdList(httpserver::HttpContext& ctx);
  // GET /api/v1/physical_drives/free: the drives in no drive group.
  void GetPdListFree(httpserver::HttpContext& ctx);
  // GET /api/v1/physical_drives/locate: the drives whose locate LED is on.
  void GetPdListLocating(httpserver::HttpContext& ctx);
  // GET /api/v1/physical_drives/numa/:node
  void GetPdListByNuma(httpserver::HttpContext& ctx);
  // GET /api/v1/physical_drives/:uuid
  void GetPd(httpserver::HttpContext& ctx);

 private:
  void answerList(httpserver::HttpContext& ctx,
                  const std::function<bool(const entity::PhysicalDriveEntity&)>& keep);

  usecases::PhysicalDriveUsecase pdUsecase_;
  usecases::DriveGroupUsecase dgUsecase_;
  usecases::PhysicalDrivePrecheck pdPrecheck_;
};

}  // namespace tolvamgr::api::external::raid

#endif  // TOLVA_MGR_API_EXTERNAL_RAID_PHYSICAL_DRIVE_HANDLER_H_
