// The virtual-drive reads of the web API: the list with its filter options and one drive.
#ifndef TOLVA_MGR_API_WEB_RAID_VIRTUAL_DRIVE_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_VIRTUAL_DRIVE_HANDLER_H_

#include <memory>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/raid/vd_views.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/virtual_drive_precheck.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::raid {

using httpserver::HttpContext;

// Ordered by group, then by the drive's number within it.
void SortVirtualDrives(std::vector<entity::VirtualDriveRef>& vds);

class VirtualDriveHandler {
 public:
  explicit VirtualDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch);

  void GetVDList(HttpContext& c);
  void VDListFilterOptions(HttpContext& c);
  void GetVD(HttpContext& c);

 private:
  std::vector<entity::VirtualDriveRef> SortedDrives() const;
  VDFilterOptions Offer() const;

  usecases::VirtualDriveUsecase VdUsecase;
  usecases::DriveGroupUsecase DgUsecase;
  usecases::VirtualDrivePrecheck vdPrecheck;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_VIRTUAL_DRIVE_HANDLER_H_
