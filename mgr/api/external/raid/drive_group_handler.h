// Drive-group routes for outside callers: the list, one group, its member drives and virtual
// drives. Creating and deleting a group, its locate LEDs, rebuild speed and rescue mode are
// tasks on the task manager, which the request waits for.
#ifndef TOLVA_MGR_API_EXTERNAL_RAID_DRIVE_GROUP_HANDLER_H_
#define TOLVA_MGR_API_EXTERNAL_RAID_DRIVE_GROUP_HANDLER_H_

#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/usecases/drive_group_precheck.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::external::raid {

class DriveGroupHandler {
 public:
  DriveGroupHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                    std::shared_ptr<const usecases::HostInfo> host, task::TaskAdder& taskMgr);

  // GET /api/v1/drive_groups
  void GetDgListWin(httpserver::HttpContext& ctx);
  // POST /api/v1/drive_groups {"pd_uuids": [...], "mode": "raid5", "init_type": "default"}
  void CreateDgWin(httpserver::HttpContext& ctx);
  // DELETE /api/v1/drive_groups/:uuid
  void DeleteDg(httpserver::HttpContext& ctx);
  // GET /api/v1/drive_groups/:uuid
  void GetDgWin(httpserver::HttpContext& ctx);
  // GET /api/v1/drive_groups/:uuid/physical_drives
  void GetPdListOfDg(httpserver::HttpContext& ctx);
  // GET /api/v1/drive_groups/:uuid/virtual_drives
  void GetVdListOfDg(httpserver::HttpContext& ctx);
  // POST and DELETE /api/v1/drive_groups/:uuid/locate
  void LocateDg(httpserver::HttpContext& ctx);
  void UnlocateDg(httpserver::HttpContext& ctx);
  // PUT /api/v1/drive_groups/:uuid/rebuild_speed {"speed": "low" | "normal" | "high"}
  void SetDgRebuildSpeed(httpserver::HttpContext& ctx);
  // PUT /api/v1/drive_groups/:uuid/rescue_mode
  void SetDgRescueMode(httpserver::HttpContext& ctx);

 private:
  // The group of the :uuid parameter, or null once the refusal is answered.
  entity::DriveGroupRef getDgFromCtx(httpserver::HttpContext& ctx);
  void setLocating(httpserver::HttpContext& ctx, bool on);

  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecaseRef_;
  usecases::DriveGroupUsecase& dgUsecase_;
  usecases::PhysicalDriveUsecase pdUsecase_;
  usecases::VirtualDriveUsecase vdUsecase_;
  usecases::DriveGroupPrecheck dgPrecheck_;
  task::TaskAdder& taskMgr_;
};

}  // namespace tolvamgr::api::external::raid

#endif  // TOLVA_MGR_API_EXTERNAL_RAID_DRIVE_GROUP_HANDLER_H_
