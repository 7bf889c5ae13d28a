// Physical-drive routes for outside callers: filtered lists, one drive, and changes to it. A
// change is a task on the task manager, which the request waits for; only the dedicated
// hot-spare list edits each drive group directly.
#ifndef TOLVA_MGR_API_EXTERNAL_RAID_PHYSICAL_DRIVE_HANDLER_H_
#define TOLVA_MGR_API_EXTERNAL_RAID_PHYSICAL_DRIVE_HANDLER_H_

#include <functional>
#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/usecases/block_device_usecase.h"
#include "mgr/internal/usecases/drive_group_precheck.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_precheck.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"

namespace tolvamgr::api::external::raid {

namespace core = ::tolvamgr::common;

class PhysicalDriveHandler {
 public:
  PhysicalDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                       std::shared_ptr<const usecases::HostInfo> host, task::TaskAdder& taskMgr);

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
  // POST /api/v1/physical_drives {"device": path, NQN or WWID}
  void CreatePd(httpserver::HttpContext& ctx);
  // DELETE /api/v1/physical_drives/:uuid
  void DeletePd(httpserver::HttpContext& ctx);
  // POST and DELETE /api/v1/physical_drives/:uuid/locate
  void LocatePd(httpserver::HttpContext& ctx);
  void UnlocatePd(httpserver::HttpContext& ctx);
  // PUT /api/v1/physical_drives/:uuid/marker {"marker": "online" | "offline" | "good" | "bad"}
  void MarkPd(httpserver::HttpContext& ctx);
  // POST /api/v1/physical_drives/:uuid/replace {"new_device": ...}
  void ReplacePd(httpserver::HttpContext& ctx);
  // PUT /api/v1/physical_drives/:uuid/hotspare {"dg_uuids": [...]}: exactly these groups.
  void SetPdHotspareTargets(httpserver::HttpContext& ctx);
  // POST and DELETE /api/v1/physical_drives/:uuid/hotspare/global
  void SetPdHotspareGlobal(httpserver::HttpContext& ctx);
  void UnsetPdHotspareGlobal(httpserver::HttpContext& ctx);

 private:
  void answerList(httpserver::HttpContext& ctx,
                  const std::function<bool(const entity::PhysicalDriveEntity&)>& keep);
  // The drive of the :uuid parameter, or null once the refusal is answered.
  entity::PhysicalDriveRef getPdFromCtx(httpserver::HttpContext& ctx);
  // The drives the engine sees, or false once the failure is answered.
  bool readBlockDevices(httpserver::HttpContext& ctx, std::vector<core::BlockDevice>& out);
  // Runs `check` on the drive of the request, then waits for the action `make` builds.
  void checkAndRun(httpserver::HttpContext& ctx,
                   const std::function<core::Error(const entity::PhysicalDriveEntity&)>& check,
                   const std::function<std::shared_ptr<task::taskAction>(uint64_t)>& make);

  std::shared_ptr<usecases::PhysicalDriveUsecase> pdUsecase_;
  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecase_;
  usecases::BlockDeviceUsecase bdUsecase_;
  usecases::PhysicalDrivePrecheck pdPrecheck_;
  usecases::DriveGroupPrecheck dgPrecheck_;
  task::TaskAdder& taskMgr_;
};

}  // namespace tolvamgr::api::external::raid

#endif  // TOLVA_MGR_API_EXTERNAL_RAID_PHYSICAL_DRIVE_HANDLER_H_
