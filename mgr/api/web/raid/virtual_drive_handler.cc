/*
 * Answers the virtual-drive reads by turning stored drives into rows with parseVirtualDrive. The
 * list is sorted by group and id, converted row by row and sent with a filter offer that Offer
 * builds from its own read of the drives and groups. The single read parses the uuid from the path
 * before it asks the use case for the drive.
 */
#include "mgr/api/web/raid/virtual_drive_handler.h"

#include <algorithm>

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/raid/physical_drive_handler.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::web::raid {

namespace {

// Compares numbers, not the VD- texts, so drive 2 comes before drive 10 of the same group.
bool ByGroupThenId(const entity::VirtualDriveRef& a, const entity::VirtualDriveRef& b) {
  if (a->DgId != b->DgId) return a->DgId < b->DgId;
  return a->Id < b->Id;
}

}  // namespace

void SortVirtualDrives(std::vector<entity::VirtualDriveRef>& vds) {
  std::stable_sort(vds.begin(), vds.end(), ByGroupThenId);
}

VirtualDriveHandler::VirtualDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch)
    : VdUsecase(orch), DgUsecase(orch), vdPrecheck(orch) {}

std::vector<entity::VirtualDriveRef> VirtualDriveHandler::SortedDrives() const {
  return VdUsecase.GetSortedList(ByGroupThenId);
}

VDFilterOptions VirtualDriveHandler::Offer() const {
  return getVDListFilterOptions(VdUsecase.GetList(), SortedDriveGroups(DgUsecase));
}

void VirtualDriveHandler::GetVDList(HttpContext& c) {
  std::vector<VirtualDriveInfo> rows;
  for (const entity::VirtualDriveRef& vd : SortedDrives()) {
    rows.push_back(parseVirtualDrive(*vd, vdPrecheck));
  }
  respond::ListWithFilter(c, rows, Offer());
}

void VirtualDriveHandler::VDListFilterOptions(HttpContext& c) {
  respond::WithMetadata(c, Offer());
}

void VirtualDriveHandler::GetVD(HttpContext& c) {
  // A malformed uuid and a failed lookup give the same answer, code 201 with an empty text.
  auto [uuid, parseErr] = common::ParseUint64(c.Param("uuid"));
  if (parseErr) {
    respond::Error(c, 201, "");
    return;
  }
  auto [vd, err] = VdUsecase.GetDetail(uuid);
  if (err) {
    respond::Error(c, 201, "");
    return;
  }
  respond::WithMetadata(c, parseVirtualDrive(*vd, vdPrecheck));
}

}  // namespace tolvamgr::api::web::raid
