// The drive-group reads of the web API: the list with its filter options, one group's detail,
// its member drives and the drives a new group can be made of, answered at once from the
// stores.
#ifndef TOLVA_MGR_API_WEB_RAID_DRIVE_GROUP_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_DRIVE_GROUP_HANDLER_H_

#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/usecases/controller_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_precheck.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::raid {

using httpserver::HttpContext;

class DriveGroupHandler {
 public:
  explicit DriveGroupHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch);

  void GetDGList(HttpContext& c);
  void DGListFilterOptions(HttpContext& c);
  void GetDG(HttpContext& c);
  void GetDgCreateCandidates(HttpContext& c);
  void GetPDListUnderDG(HttpContext& c);
  void GetDGVDList(HttpContext& c);

 private:
  usecases::PhysicalDriveUsecase pdUsecase;
  usecases::DriveGroupUsecase DgUsecase;
  usecases::VirtualDriveUsecase VdUsecase;
  usecases::ControllerUsecase cxUsecase;
  usecases::VirtualDrivePrecheck vdPrecheck;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_DRIVE_GROUP_HANDLER_H_
