/*
 * Answers the four requests that fill a selection list. Device lists are fetched from the engine
 * through the NVMe and SCSI usecases and may fail, so an error is answered before any row is
 * built. Drive groups and their virtual drives come from usecases over the same deps.orch. Each
 * handler filters and orders the entities, turns them into rows and ends in one ListWithFilter
 * answer. Nothing is changed or queued here.
 */
#include "mgr/api/web/raid/candidates_handler.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/raid/change_answers.h"
#include "mgr/api/web/raid/device_views.h"
#include "mgr/api/web/raid/item_lookup.h"
#include "mgr/api/web/raid/raid_views.h"
#include "mgr/internal/raid/resource/device_repos.h"

namespace tolvamgr::api::web::raid {

namespace {

// The engine's NVMe listing may hang; a browser's list does not wait longer than this.
constexpr std::chrono::seconds kNVMeDeadline{5};

// Paths compare as text, so "/dev/nvme10" comes before "/dev/nvme2".
bool ByDevPath(const core::BlockDevice& a, const core::BlockDevice& b) {
  return a.DevPath < b.DevPath;
}

// The deadline is derived from the request's context, so the listing stops at whichever ends
// first. An expired deadline comes back as an error in the result, which the caller must check
// before using the list.
core::Result<std::vector<entity::NVMeDriveEntity>> NVMeByPath(
    const usecases::NVMeDriveUsecase& usecase, const httpserver::HttpContext& c) {
  auto [ctx, cancel] = services::Context::WithTimeout(c.Ctx(), kNVMeDeadline);
  auto result =
      usecase.GetSortedList(ctx, [](const entity::NVMeDriveEntity& a,
                                    const entity::NVMeDriveEntity& b) { return ByDevPath(a, b); });
  // Releases the deadline's context. It must come after the listing, since a cancelled context
  // would end the call early.
  cancel();
  return result;
}

// Sets no deadline of its own: only the request's context bounds this listing.
core::Result<std::vector<entity::SCSIDriveEntity>> SCSIByPath(
    const usecases::SCSIDriveUsecase& usecase, const httpserver::HttpContext& c) {
  return usecase.GetSortedList(
      c.Ctx(), [](const entity::SCSIDriveEntity& a, const entity::SCSIDriveEntity& b) {
        return ByDevPath(a, b);
      });
}

// A SCSI device in the row of an NVMe one: the block-device keys, the NVMe-only ones empty.
NVMeDriveInfo AsNVMeRow(const entity::SCSIDriveEntity& sd) {
  NVMeDriveInfo row;
  // Assigning through the base reference writes only the part both row types share, so the
  // NVMe-only fields keep their initial values.
  static_cast<BlockDeviceInfo&>(row) = parseSCSIDrive(sd);
  return row;
}

}  // namespace

// deps.orch is dereferenced while the members are built, so it must be set. Both device
// repositories use the same sync API.
CandidatesHandler::CandidatesHandler(const ChangeDeps& deps)
    : ndUsecase_(::tolvamgr::raid::resource::NVMeDriveRepo(deps.orch->GetSyncAPI())),
      sdUsecase_(::tolvamgr::raid::resource::SCSIDriveRepo(deps.orch->GetSyncAPI())),
      pdUsecase_(std::make_shared<usecases::PhysicalDriveUsecase>(deps.orch)),
      dgUsecase_(std::make_shared<usecases::DriveGroupUsecase>(deps.orch)),
      vdUsecase_(std::make_shared<usecases::VirtualDriveUsecase>(deps.orch)),
      pdPrecheck_(deps.orch, deps.host) {}

// Fetches unsorted and orders the finished rows by Uuid, whereas the other device lists are sorted
// by device path while still entities.
void CandidatesHandler::GetPdCreateNdCandidates(httpserver::HttpContext& ctx) {
  auto [ctxDeadline, cancel] = services::Context::WithTimeout(ctx.Ctx(), kNVMeDeadline);
  auto [drives, err] = ndUsecase_.GetList(ctxDeadline);
  cancel();
  if (err) {
    respond::Error(ctx, core::kGeneralErrorCode, err.Message());
    return;
  }
  // Drives that are physical drives already stay: the create's precheck names them.
  std::vector<NVMeDriveInfo> rows;
  for (const entity::NVMeDriveEntity& nd : drives) {
    if (!nd.IsRoot) rows.push_back(parseNVMeDrive(nd));
  }
  // Rows with equal Uuids keep the order in which the engine listed them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const NVMeDriveInfo& a, const NVMeDriveInfo& b) { return a.Uuid < b.Uuid; });
  respond::ListWithFilter(ctx, rows, respond::VoidOptions{});
}

// Filtering keeps the path order of the fetched list, so no second sort is needed. Bound devices
// are left out here as well as the root one.
void CandidatesHandler::GetPdCreateSdCandidates(httpserver::HttpContext& ctx) {
  auto [drives, err] = SCSIByPath(sdUsecase_, ctx);
  if (err) {
    respond::Error(ctx, core::kGeneralErrorCode, err.Message());
    return;
  }
  std::vector<SCSiDriveInfo> rows;
  for (const entity::SCSIDriveEntity& sd : drives) {
    if (!sd.IsRoot && !sd.Bound) rows.push_back(parseSCSIDrive(sd));
  }
  respond::ListWithFilter(ctx, rows, respond::VoidOptions{});
}

void CandidatesHandler::ReplacePDCandidates(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx, *pdUsecase_);
  if (!pd) return;
  // Runs before any listing, so a drive that may not be replaced is refused without asking the
  // engine for devices.
  if (core::Error err = pdPrecheck_.CheckCanReplace(*pd)) {
    AnswerRefusal(ctx, err);
    return;
  }
  std::vector<NVMeDriveInfo> rows;
  // The type of the drive being replaced decides which devices are offered. Both branches fill the
  // same row type, so the client reads one format for either kind.
  if (pd->Type == core::PDT_NVME_PCI || pd->Type == core::PDT_NVME_FABRIC) {
    auto [drives, err] = NVMeByPath(ndUsecase_, ctx);
    if (err) {
      respond::Error(ctx, core::kGeneralErrorCode, err.Message());
      return;
    }
    for (const entity::NVMeDriveEntity& nd : drives) rows.push_back(parseNVMeDrive(nd));
  } else if (pd->Type == core::PDT_SCSI) {
    auto [drives, err] = SCSIByPath(sdUsecase_, ctx);
    if (err) {
      respond::Error(ctx, core::kGeneralErrorCode, err.Message());
      return;
    }
    for (const entity::SCSIDriveEntity& sd : drives) rows.push_back(AsNVMeRow(sd));
  } else {
    respond::Error(ctx, kBadRequest, "invalid pd type to replace");
    return;
  }
  respond::ListWithFilter(ctx, rows, respond::VoidOptions{});
}

// The virtual drives are looked up once per group: their number goes into the room test and the
// same list into the row, so the two cannot disagree.
void CandidatesHandler::GetVdCreateDgCandidate(httpserver::HttpContext& ctx) {
  auto groups = dgUsecase_->GetSortedList(
      [](const entity::DriveGroupRef& a, const entity::DriveGroupRef& b) { return a->Id < b->Id; });
  std::vector<DriveGroupInfo> rows;
  for (const entity::DriveGroupRef& dg : groups) {
    std::vector<entity::VirtualDriveRef> vds = vdUsecase_->GetListByDG(dg->Uuid);
    // The same test as the group row's "can_create_vd": used bytes are compared with the
    // capacity before their difference is taken, so an over-full group never wraps around.
    if (CanCreateVD(*dg, vds.size())) rows.push_back(parseDriveGroupInfo(*dg, vds));
  }
  respond::ListWithFilter(ctx, rows, respond::VoidOptions{});
}

}  // namespace tolvamgr::api::web::raid
