/*
 * Checks requests to create or delete drive groups and turns the accepted ones into tasks. A
 * request is bound, its uuids are parsed and looked up, and only then are actions handed to the
 * task manager, so the answer carries task ids and not the outcome of the work. The use cases and
 * the precheck share one orchestrator, and each action receives a view of the same drive group use
 * case that the handler reads.
 */
#include "mgr/api/web/raid/dg_lifecycle_handler.h"

#include "mgr/api/common/parsers.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/raid/change_answers.h"
#include "mgr/api/web/raid/item_lookup.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/printf.h"
#include "mgr/internal/task/drive_group_actions.h"
#include "mgr/internal/task/usecase_views.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace apicommon = ::tolvamgr::api::common;
using respond::Record;
// Answered when a batch delete names a group that still has virtual drives.
constexpr core::StatusCode kDgHasVds = 1422;
// The strip code of 4 KiB, the only strip size the engine applies today.
constexpr int kStripCode4K = 0;

}  // namespace

const respond::RecordInfo& DriveGroupCreateRequest::Describe() {
  static const respond::RecordInfo info =
      Record<DriveGroupCreateRequest>("raid.DriveGroupCreateRequest")
          .Field(&DriveGroupCreateRequest::PdUuids, "pd_uuids")
          .Field(&DriveGroupCreateRequest::Mode, "mode")
          .Field(&DriveGroupCreateRequest::InitType, "init_type")
          .Field(&DriveGroupCreateRequest::StripSize, "strip_size")
          .Field(&DriveGroupCreateRequest::PreferControllerUuid, "prefer_controller_uuid")
          .Field(&DriveGroupCreateRequest::Journal, "journal")
          .Build();
  return info;
}

const respond::RecordInfo& DriveGroupDeleteRequest::Describe() {
  static const respond::RecordInfo info =
      Record<DriveGroupDeleteRequest>("raid.DriveGroupDeleteRequest")
          .Field(&DriveGroupDeleteRequest::DgUuids, "dg_uuids")
          .Build();
  return info;
}

DriveGroupLifecycleHandler::DriveGroupLifecycleHandler(const ChangeDeps& deps)
    : tasks_(deps.tasks),
      dgUsecase_(std::make_shared<usecases::DriveGroupUsecase>(deps.orch)),
      pdUsecase_(std::make_shared<usecases::PhysicalDriveUsecase>(deps.orch)),
      vdUsecase_(std::make_shared<usecases::VirtualDriveUsecase>(deps.orch)),
      precheck_(deps.orch, deps.host) {}

void DriveGroupLifecycleHandler::CreateDG(httpserver::HttpContext& ctx) {
  DriveGroupCreateRequest req;
  // A non-empty result from BindChange means the body was not accepted; the client gets one fixed
  // text, not the detail.
  if (!BindChange(ctx, req, "DriveGroupCreateRequest",
                  {{"mode", "Mode"}, {"init_type", "InitType"}}, {{"pd_uuids", "PdUuids"}})
           .empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  // Binding requires pd_uuids to be present, yet an empty array is present too, so it needs this
  // check of its own.
  if (req.PdUuids.empty()) {
    respond::Error(ctx, kBadRequest, "cannot proceed with empty pd uuids");
    return;
  }
  std::vector<uint64_t> pdUuids;
  // Drives are checked in request order and the first bad one ends the request: for a valid, an
  // unknown and a malformed uuid, the answer is about the unknown one.
  for (const std::string& item : req.PdUuids) {
    auto [uuid, parseErr] = core::ParseUint64(item);
    if (parseErr) {
      respond::Error(ctx, kBadRequest, parseErr.Message());
      return;
    }
    if (auto [pd, err] = pdUsecase_->GetDetail(uuid); err) {
      respond::Error(ctx, usecases::kPdNotFound, err.Message());
      return;
    }
    pdUuids.push_back(uuid);
  }
  auto initType = apicommon::ParseDGInitType(req.InitType);
  auto mode = apicommon::ParseDGMode(req.Mode);
  int strip = static_cast<int>(apicommon::ParseStripSize(req.StripSize));
  // The precheck runs before the strip size and journal refusals below, so when both would refuse,
  // the client sees the precheck's reason.
  if (core::Error err = precheck_.CheckCreate(mode, strip, req.Journal)) {
    AnswerRefusal(ctx, err);
    return;
  }
  // The engine is told only drives, mode and init type: a strip size or journal it would
  // silently drop is refused rather than reported done. An absent strip size is the default.
  if (req.StripSize != 0 && strip != kStripCode4K) {
    respond::Error(ctx, kBadRequest, "strip_size is not supported");
    return;
  }
  if (req.Journal) {
    respond::Error(ctx, kBadRequest, "journal is not supported");
    return;
  }
  auto action = task::CreateDriveGroup(task::CreateDriveGroupParams{
      pdUuids, mode, initType, strip, 0, req.Journal, task::ViewOf(dgUsecase_)});
  // An error here means the task was not accepted. The handler does not wait for the result, so a
  // failure while the group is being created shows up in the task, not in this answer.
  auto [waiter, err] = task::AddResultTask(*tasks_, action);
  if (err) {
    respond::Error(ctx, core::kGeneralErrorCode, err.Message());
    return;
  }
  AnswerSubmitted(ctx, waiter->TaskId(), "task_submitted.create_drive_group");
}

void DriveGroupLifecycleHandler::DeleteDGBatch(httpserver::HttpContext& ctx) {
  DriveGroupDeleteRequest req;
  if (!BindChange(ctx, req, "DriveGroupDeleteRequest", {}, {{"dg_uuids", "DgUuids"}}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  std::vector<uint64_t> uuids;
  if (!ParseUuidsOrAnswer(ctx, req.DgUuids, "%s is invalid uuid", uuids)) return;
  // All groups are checked before the first delete is queued. If the third of three has virtual
  // drives, the first two are left alone as well; queuing inside this loop would break that.
  for (uint64_t uuid : uuids) {
    auto [dg, err] = dgUsecase_->GetDetail(uuid);
    if (err) {
      respond::Error(ctx, usecases::kDgNotFound,
                     log::Sprintf("the drive group by uuid %d is not found.", uuid));
      return;
    }
    // The MD group is exempt from the virtual drive check. For other groups a single virtual drive
    // refuses the whole batch.
    if (!dg->IsMdDrive() && !vdUsecase_->GetListByDG(uuid).empty()) {
      respond::Error(ctx, kDgHasVds,
                     log::Sprintf("The drive group by id %d has virtual drives", dg->Id));
      return;
    }
  }
  std::vector<int64_t> ids;
  for (uint64_t uuid : uuids) {
    // Each group gets a task of its own, so one delete can fail without the others; the ids are
    // answered in the order of the parsed uuids.
    ids.push_back(Queue(*tasks_, task::DeleteDriveGroup(uuid, task::ViewOf(dgUsecase_))));
  }
  AnswerSubmittedList(ctx, ids, "task_submitted.delete_drive_groups");
}

void DriveGroupLifecycleHandler::DeleteDGSingle(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  // Without a group the request ends here and nothing is queued.
  if (!dg) return;
  int64_t id = Queue(*tasks_, task::DeleteDriveGroup(dg->Uuid, task::ViewOf(dgUsecase_)));
  AnswerSubmitted(ctx, id, "task_submitted.delete_drive_group");
}

}  // namespace tolvamgr::api::web::raid
