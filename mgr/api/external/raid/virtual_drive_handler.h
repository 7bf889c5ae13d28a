// Virtual-drive routes for outside callers: the list, one virtual drive, creation and
// deletion. A change is a task on the task manager, which the request waits for.
#ifndef TOLVA_MGR_API_EXTERNAL_RAID_VIRTUAL_DRIVE_HANDLER_H_
#define TOLVA_MGR_API_EXTERNAL_RAID_VIRTUAL_DRIVE_HANDLER_H_

#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/virtual_drive_precheck.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::external::raid {

class VirtualDriveHandler {
 public:
  VirtualDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                      task::TaskAdder& taskMgr);

  // GET /api/v1/virtual_drives, by drive-group id and then virtual-drive id.
  void GetVdList(httpserver::HttpContext& ctx);
  // POST /api/v1/virtual_drives {"dg_uuid": "..", "size": bytes (0 or absent: all free)}
  void CreateVd(httpserver::HttpContext& ctx);
  // GET /api/v1/virtual_drives/:uuid
  void GetVd(httpserver::HttpContext& ctx);
  // DELETE /api/v1/virtual_drives/:uuid {"force": false}
  void DeleteVd(httpserver::HttpContext& ctx);

 private:
  // The virtual drive of the :uuid parameter, or null once the refusal is answered.
  entity::VirtualDriveRef getVdFromCtx(httpserver::HttpContext& ctx);

  std::shared_ptr<usecases::VirtualDriveUsecase> vdUsecase_;
  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecase_;
  usecases::VirtualDrivePrecheck vdPrecheck_;
  task::TaskAdder& taskMgr_;
};

}  // namespace tolvamgr::api::external::raid

#endif  // TOLVA_MGR_API_EXTERNAL_RAID_VIRTUAL_DRIVE_HANDLER_H_
