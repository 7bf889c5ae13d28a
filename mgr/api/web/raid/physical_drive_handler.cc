/*
 * Answers the web API's reads of physical drives by fetching entities from the use cases, turning
 * them into rows and handing those to the respond helpers. parsePhysicalDrives joins each drive
 * with its group, and the list, its filter options and the single read build on the same view
 * functions.
 */
#include "mgr/api/web/raid/physical_drive_handler.h"

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace core = ::tolvamgr::common;

}  // namespace

std::vector<entity::DriveGroupRef> SortedDriveGroups(const usecases::DriveGroupUsecase& dgs) {
  return dgs.GetSortedList(
      [](const entity::DriveGroupRef& a, const entity::DriveGroupRef& b) { return a->Id < b->Id; });
}

std::vector<PhysicalDriveInfo> parsePhysicalDrives(const std::vector<entity::PhysicalDriveRef>& pds,
                                                   const usecases::DriveGroupUsecase& dgs) {
  // Sorted once for the whole call and shared by the rows, not fetched again for each drive.
  std::vector<entity::DriveGroupRef> sorted = SortedDriveGroups(dgs);
  std::vector<PhysicalDriveInfo> rows;
  for (const entity::PhysicalDriveRef& pd : pds) {
    entity::DriveGroupRef member;
    // A group uuid of 0 marks a drive outside any group; the lookup is skipped and `member` stays
    // null, which parsePhysicalDrive takes as no group.
    if (pd->DgUuid != 0) member = dgs.GetByPdUuid(pd->Uuid).value;
    rows.push_back(parsePhysicalDrive(*pd, sorted, member));
  }
  return rows;
}

PhysicalDriveHandelr::PhysicalDriveHandelr(std::shared_ptr<usecases::ResourceOrchestrator> orch)
    : pdUsecase(orch), DgUsecase(orch) {}

std::vector<entity::PhysicalDriveRef> PhysicalDriveHandelr::SortedDrives() const {
  return pdUsecase.GetSortedList([](const entity::PhysicalDriveRef& a,
                                    const entity::PhysicalDriveRef& b) { return a->Id < b->Id; });
}

void PhysicalDriveHandelr::GetPDList(HttpContext& c) {
  // One fetch feeds both the rows and the options, so the models and nodes offered belong to the
  // drives listed.
  std::vector<entity::PhysicalDriveRef> pds = SortedDrives();
  respond::ListWithFilter(c, parsePhysicalDrives(pds, DgUsecase),
                          getPDListFilterOption(pds, SortedDriveGroups(DgUsecase)));
}

void PhysicalDriveHandelr::PDListFilterOptions(HttpContext& c) {
  // The unsorted list will do, as models and nodes are sorted by the sets that collect them.
  respond::WithMetadata(c,
                        getPDListFilterOption(pdUsecase.GetList(), SortedDriveGroups(DgUsecase)));
}

void PhysicalDriveHandelr::GetPD(HttpContext& c) {
  auto [uuid, parseErr] = core::ParseUint64(c.Param("uuid"));
  if (parseErr) {
    respond::Error(c, 201, "");
    return;
  }
  auto [pd, err] = pdUsecase.GetDetail(uuid);
  if (err) {
    respond::Error(c, usecases::kPdNotFound, err.Message());
    return;
  }
  // One drive in gives one row out, so front() is valid. The error return above has to come first,
  // because the row builder dereferences `pd`.
  respond::WithMetadata(c, parsePhysicalDrives({pd}, DgUsecase).front());
}

}  // namespace tolvamgr::api::web::raid
