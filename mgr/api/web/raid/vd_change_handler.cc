/*
 * Handles the web requests that create and delete virtual drives and that add or remove a drive's
 * cache. A handler binds and parses the request, looks up the drive or group, runs the precheck,
 * and only then queues a task. The client is answered with the task's id, not its result. A
 * refusal writes its own answer and returns at once, so the order of the checks decides which
 * error is given for a request with several faults.
 */
#include "mgr/api/web/raid/vd_change_handler.h"

#include "mgr/api/web/raid/change_answers.h"
#include "mgr/api/web/raid/item_lookup.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/printf.h"
#include "mgr/internal/task/usecase_views.h"
#include "mgr/internal/task/virtual_drive_actions.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::api::web::raid {

namespace {

using respond::Record;

}  // namespace

// The record is built on the first call and kept for the rest of the program, so callers may hold
// the reference. C++ runs the initialiser once even when threads arrive together.
const respond::RecordInfo& VirtualDriveCreateRequest::Describe() {
  static const respond::RecordInfo info =
      Record<VirtualDriveCreateRequest>("raid.VirtualDriveCreateRequest")
          .Field(&VirtualDriveCreateRequest::DgUuid, "dg_uuid")
          .Field(&VirtualDriveCreateRequest::Size, "size")
          .Field(&VirtualDriveCreateRequest::Serial, "serial")
          .Build();
  return info;
}
const respond::RecordInfo& VirtualDriveDeleteRequest::Describe() {
  static const respond::RecordInfo info =
      Record<VirtualDriveDeleteRequest>("raid.VirtualDriveDeleteRequest")
          .Field(&VirtualDriveDeleteRequest::VdUuids, "vd_uuids")
          .Build();
  return info;
}
const respond::RecordInfo& VirtualDriveAddCacheRequest::Describe() {
  static const respond::RecordInfo info =
      Record<VirtualDriveAddCacheRequest>("raid.VirtualDriveAddCacheRequest")
          .Field(&VirtualDriveAddCacheRequest::IndirectionUnitSize, "indirection_unit_size")
          .Field(&VirtualDriveAddCacheRequest::CacheVdUuid, "cache_vd_uuid")
          .Build();
  return info;
}

// Lookups and prechecks all work on the same orch. The two usecases sit in shared pointers because
// ViewOf makes the tasks' views from them.
VirtualDriveChangeHandler::VirtualDriveChangeHandler(const ChangeDeps& deps)
    : tasks_(deps.tasks),
      vdUsecase_(std::make_shared<usecases::VirtualDriveUsecase>(deps.orch)),
      dgUsecase_(std::make_shared<usecases::DriveGroupUsecase>(deps.orch)),
      precheck_(deps.orch) {}

void VirtualDriveChangeHandler::CreateVD(httpserver::HttpContext& ctx) {
  VirtualDriveCreateRequest req;
  // BindChange returns an empty string on success. Each entry pairs a JSON key with the member
  // name quoted in the refusal, and a size of 0 is refused just like a missing one.
  if (std::string failure = BindChange(ctx, req, "VirtualDriveCreateRequest",
                                       {{"dg_uuid", "DgUuid"}}, {{"size", "Size", true}});
      !failure.empty()) {
    respond::Error(ctx, kBadRequest, failure);
    return;
  }
  // The parsed number is thrown away: this only rejects text that is not a number, before the
  // group's uuid is read. "abc" stops here, while "123" passes and is refused after the precheck.
  if (!req.Serial.empty()) {
    if (auto [number, err] = core::ParseUint64(req.Serial); err) {
      respond::Error(ctx, kBadRequest, err.Message());
      return;
    }
  }
  auto [dgUuid, parseErr] = core::ParseUint64(req.DgUuid);
  if (parseErr) {
    respond::Error(ctx, kBadRequest, parseErr.Message());
    return;
  }
  auto [dg, lookupErr] = dgUsecase_->GetDetail(dgUuid);
  if (lookupErr) {
    respond::Error(ctx, usecases::kVdNotFound, lookupErr.Message());
    return;
  }
  if (core::Error err = precheck_.CheckCreate(*dg, req.Size, req.Serial)) {
    AnswerRefusal(ctx, err);
    return;
  }
  // The engine is not told a serial: one that would be dropped is refused, not reported done.
  if (!req.Serial.empty()) {
    respond::Error(ctx, kBadRequest, "serial is not supported");
    return;
  }
  auto action = task::CreateVirtualDrive(dg->Uuid, req.Size, req.Serial, task::ViewOf(vdUsecase_),
                                         task::ViewOf(dgUsecase_));
  // The waiter is used for its task id alone; nothing here waits for the task to finish.
  auto [waiter, err] = task::AddResultTask(*tasks_, action);
  if (err) {
    respond::Error(ctx, core::kGeneralErrorCode, "");
    return;
  }
  AnswerSubmitted(ctx, waiter->TaskId(), "task_submitted.create_virtual_drive");
}

void VirtualDriveChangeHandler::DeleteVDBatch(httpserver::HttpContext& ctx) {
  VirtualDriveDeleteRequest req;
  if (!BindChange(ctx, req, "VirtualDriveDeleteRequest", {}, {{"vd_uuids", "VdUuids"}}).empty()) {
    respond::Error(ctx, kBadRequest, "invalid request body");
    return;
  }
  std::vector<uint64_t> uuids;
  // ParseUuidsOrAnswer writes the refusal itself, with the bad text in place of %s. The list is
  // parsed before the first lookup, so ["999","x"] is refused for x and not for the unknown 999.
  if (!ParseUuidsOrAnswer(ctx, req.VdUuids, "%s is invalid uuid", uuids)) return;
  // Every drive is looked up and checked before the first task is queued, so a batch is refused
  // whole: with 112 deletable and 113 exported, neither is deleted. Merging this loop with the
  // next would leave earlier drives queued behind an error answer.
  for (uint64_t uuid : uuids) {
    auto [vd, err] = vdUsecase_->GetDetail(uuid);
    if (err) {
      respond::Error(ctx, usecases::kVdNotFound,
                     log::Sprintf("the virtual drive by uuid %d is not found.", uuid));
      return;
    }
    if (core::Error refused = precheck_.CheckDelete(*vd)) {
      AnswerRefusal(ctx, refused);
      return;
    }
  }
  std::vector<int64_t> ids;
  for (uint64_t uuid : uuids) {
    ids.push_back(Queue(*tasks_, task::DeleteVirtualDrive(uuid, false, task::ViewOf(vdUsecase_))));
  }
  AnswerSubmittedList(ctx, ids, "task_submitted.delete_virtual_drives");
}

// force reaches only the task. The precheck is the same with or without it, so a drive it refuses
// cannot be forced through.
void VirtualDriveChangeHandler::deleteVd(httpserver::HttpContext& ctx, bool force) {
  entity::VirtualDriveRef vd = getVdFromCtx(ctx, *vdUsecase_);
  if (!vd) return;
  SubmitIfAllowed(ctx, precheck_.CheckDelete(*vd), *tasks_,
                  task::DeleteVirtualDrive(vd->Uuid, force, task::ViewOf(vdUsecase_)),
                  "task_submitted.delete_virtual_drive");
}

void VirtualDriveChangeHandler::AddVDCache(httpserver::HttpContext& ctx) {
  // The route's drive is resolved before the body is read. On failure the helper has already
  // answered, so a null drive means returning without writing more.
  entity::VirtualDriveRef vd = getVdFromCtx(ctx, *vdUsecase_);
  if (!vd) return;
  VirtualDriveAddCacheRequest req;
  if (std::string failure =
          BindChange(ctx, req, "VirtualDriveAddCacheRequest", {{"cache_vd_uuid", "CacheVdUuid"}});
      !failure.empty()) {
    respond::Error(ctx, kBadRequest, failure);
    return;
  }
  auto [cacheUuid, parseErr] = core::ParseUint64(req.CacheVdUuid);
  if (parseErr) {
    respond::Error(ctx, kBadRequest, parseErr.Message());
    return;
  }
  auto [cache, lookupErr] = vdUsecase_->GetDetail(cacheUuid);
  if (lookupErr) {
    respond::Error(ctx, usecases::kVdNotFound, lookupErr.Message());
    return;
  }
  SubmitIfAllowed(
      ctx, precheck_.CheckAddCache(*vd, *cache, req.IndirectionUnitSize), *tasks_,
      task::AddVirtualDriveCache(vd->Uuid, cache->Uuid, static_cast<int>(req.IndirectionUnitSize),
                                 task::ViewOf(vdUsecase_)),
      "task_submitted.add_virtual_drive_cache");
}

void VirtualDriveChangeHandler::RemoveVDCache(httpserver::HttpContext& ctx) {
  entity::VirtualDriveRef vd = getVdFromCtx(ctx, *vdUsecase_);
  if (!vd) return;
  SubmitIfAllowed(ctx, precheck_.CheckRemoveCache(*vd), *tasks_,
                  task::RemoveVirtualDriveCache(vd->Uuid, false, task::ViewOf(vdUsecase_)),
                  "task_submitted.remove_virtual_drive_cache");
}

}  // namespace tolvamgr::api::web::raid
