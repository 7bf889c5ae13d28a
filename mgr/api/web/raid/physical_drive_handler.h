// The physical-drive reads of the web API: the list with its filter options and one drive.
// The rows are shared with the drive-group endpoints (parsePhysicalDrives).
#ifndef TOLVA_MGR_API_WEB_RAID_PHYSICAL_DRIVE_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_PHYSICAL_DRIVE_HANDLER_H_

#include <memory>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/raid/pd_views.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"

namespace tolvamgr::api::web::raid {

using httpserver::HttpContext;

// Every drive group in small-id order.
std::vector<entity::DriveGroupRef> SortedDriveGroups(const usecases::DriveGroupUsecase& dgs);
// The rows of `pds` in their order, each with its own group looked up.
std::vector<PhysicalDriveInfo> parsePhysicalDrives(const std::vector<entity::PhysicalDriveRef>& pds,
                                                   const usecases::DriveGroupUsecase& dgs);

class PhysicalDriveHandelr {
 public:
  explicit PhysicalDriveHandelr(std::shared_ptr<usecases::ResourceOrchestrator> orch);

  void GetPDList(HttpContext& c);
  void PDListFilterOptions(HttpContext& c);
  void GetPD(HttpContext& c);

 private:
  std::vector<entity::PhysicalDriveRef> SortedDrives() const;

  usecases::PhysicalDriveUsecase pdUsecase;
  usecases::DriveGroupUsecase DgUsecase;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_PHYSICAL_DRIVE_HANDLER_H_
