// The lists a change is chosen from: the devices that can become physical drives or replace
// one, and the drive groups with room for a new virtual drive. They offer, the changes judge:
// a candidate listed here may still be refused when the change is asked for.
#ifndef TOLVA_MGR_API_WEB_RAID_CANDIDATES_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_CANDIDATES_HANDLER_H_

#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/raid/change_deps.h"
#include "mgr/internal/usecases/device_usecases.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_precheck.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::raid {

class CandidatesHandler {
 public:
  explicit CandidatesHandler(const ChangeDeps& deps);

  void GetPdCreateNdCandidates(httpserver::HttpContext& ctx);
  void GetPdCreateSdCandidates(httpserver::HttpContext& ctx);
  void ReplacePDCandidates(httpserver::HttpContext& ctx);
  void GetVdCreateDgCandidate(httpserver::HttpContext& ctx);

 private:
  usecases::NVMeDriveUsecase ndUsecase_;
  usecases::SCSIDriveUsecase sdUsecase_;
  std::shared_ptr<usecases::PhysicalDriveUsecase> pdUsecase_;
  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecase_;
  std::shared_ptr<usecases::VirtualDriveUsecase> vdUsecase_;
  usecases::PhysicalDrivePrecheck pdPrecheck_;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_CANDIDATES_HANDLER_H_
