/*
 * Answers drive-group queries by reading entities through usecases that share one orchestrator,
 * converting them to view structs and handing those to the respond helpers. The group and
 * candidate lists are read in ascending Id order. Routes that name a group resolve it first and
 * return as soon as a refusal has been written, so a request gets a single answer.
 */
#include "mgr/api/web/raid/drive_group_handler.h"

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/raid/item_lookup.h"
#include "mgr/api/web/raid/physical_drive_handler.h"
#include "mgr/api/web/raid/raid_views.h"
#include "mgr/api/web/raid/virtual_drive_handler.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::web::raid {

namespace {

// GetDG answers with this constant, while routes that go through getDgFromCtx use
// usecases::kDgNotFound. The two have to stay equal for clients to see one code for an unknown
// group.
constexpr common::StatusCode kDgNotFound = 1400;

bool ByDgId(const entity::DriveGroupRef& a, const entity::DriveGroupRef& b) {
  return a->Id < b->Id;
}
bool ByCxId(const entity::ControllerRef& a, const entity::ControllerRef& b) {
  return a->Id < b->Id;
}

}  // namespace

DriveGroupHandler::DriveGroupHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch)
    : pdUsecase(orch), DgUsecase(orch), VdUsecase(orch), cxUsecase(orch), vdPrecheck(orch) {}

void DriveGroupHandler::GetDGList(HttpContext& c) {
  std::vector<DriveGroupInfo> rows;
  for (const entity::DriveGroupRef& dg : DgUsecase.GetSortedList(ByDgId)) {
    rows.push_back(parseDriveGroupInfo(*dg, VdUsecase.GetListByDG(dg->Uuid)));
  }
  // The options come from the same call that DGListFilterOptions answers with, so the list and the
  // options route offer the same filters.
  respond::ListWithFilter(c, rows, getDGListFilterOption(cxUsecase.GetSortedList(ByCxId)));
}

void DriveGroupHandler::DGListFilterOptions(HttpContext& c) {
  respond::WithMetadata(c, getDGListFilterOption(cxUsecase.GetSortedList(ByCxId)));
}

void DriveGroupHandler::GetDG(HttpContext& c) {
  auto [uuid, parseErr] = common::ParseUint64(c.Param("uuid"));
  if (parseErr) {
    // Sends the parser's own text, where getDgFromCtx sends an empty one, so switching to that
    // helper would change the answer.
    respond::Error(c, 201, parseErr.Message());
    return;
  }
  auto [dg, err] = DgUsecase.GetDetail(uuid);
  if (err) {
    respond::Error(c, kDgNotFound, err.Message());
    return;
  }
  respond::WithMetadata(c, parseDriveGroupDetail(*dg, VdUsecase.GetListByDG(uuid).size()));
}

void DriveGroupHandler::GetDgCreateCandidates(HttpContext& c) {
  std::vector<entity::PhysicalDriveRef> candidates;
  for (const entity::PhysicalDriveRef& pd :
       pdUsecase.GetSortedList([](const entity::PhysicalDriveRef&a,
                                  const entity::PhysicalDriveRef&b) { return a->Id < b->Id; })) {
    // Idle, healthy and unconfigured, no MD member and no spare: an unconfigured_good drive
    // nobody else counts on.
    if (pd->IsBusy() || !pd->IsHealthy() || pd->IsMdDrive() || pd->IsHotspare() ||
        !pd->IsUnconfigured()) {
      continue;
    }
    candidates.push_back(pd);
  }
  respond::ListWithFilter(c, parsePhysicalDrives(candidates, DgUsecase), respond::VoidOptions{});
}

void DriveGroupHandler::GetPDListUnderDG(HttpContext& c) {
  entity::DriveGroupRef dg = getDgFromCtx(c, DgUsecase);
  // Null means getDgFromCtx has already written the refusal, so nothing more may be sent.
  if (!dg) return;
  // Copied, so that appending the copyback target below leaves the group's own member list
  // unchanged.
  std::vector<entity::PhysicalDriveRef> drives = dg->PhysicalDrives;
  // The pointer is tested as well as the flag, so a running copyback without a target adds no null
  // entry for the conversion to dereference.
  if (dg->CopybackRunning && dg->CopybackDstPD) drives.push_back(dg->CopybackDstPD);
  respond::ListWithFilter(c, parsePhysicalDrives(drives, DgUsecase), respond::VoidOptions{});
}

void DriveGroupHandler::GetDGVDList(HttpContext& c) {
  entity::DriveGroupRef dg = getDgFromCtx(c, DgUsecase);
  if (!dg) return;
  std::vector<entity::VirtualDriveRef> vds = VdUsecase.GetListByDG(dg->Uuid);
  SortVirtualDrives(vds);
  std::vector<VirtualDriveInfo> rows;
  for (const entity::VirtualDriveRef& vd : vds) rows.push_back(parseVirtualDrive(*vd, vdPrecheck));
  respond::ListWithFilter(c, rows, respond::VoidOptions{});
}

}  // namespace tolvamgr::api::web::raid
