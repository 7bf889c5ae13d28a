/*
 * Turns drive-change requests into queued tasks and answers with task ids, not with the outcome of
 * the change. A handler resolves its drives or devices, binds the body and runs the precheck
 * before it queues anything, so a refused request leaves no task behind. The order of these checks
 * differs between handlers and decides which refusal a client sees when several apply. Tasks
 * receive uuids or device names plus a view of the shared pdUsecase_, not the entities that were
 * checked.
 */
#include "mgr/api/web/raid/pd_change_handler.h"

#include <charconv>
#include <chrono>

#include "mgr/api/common/parsers.h"
#include "mgr/api/web/raid/change_answers.h"
#include "mgr/api/web/raid/item_lookup.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/printf.h"
#include "mgr/internal/task/physical_drive_actions.h"
#include "mgr/internal/task/usecase_views.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace apicommon = ::tolvamgr::api::common;
using respond::Record;

// How long one created drive may take to show up, per device of its request.
constexpr std::chrono::seconds kRefreshPerDevice{15};

// A decimal integer with an optional minus sign that fits 64 bits.
bool ParseSigned(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both tests are needed. from_chars stops at the first character it can't use and still reports
  // success, so "-1x" yields -1 with end on the x and is refused by the second test. A number
  // outside 64 bits is refused by the first.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

const respond::RecordInfo& PhysicalDriveCreateRequest::Describe() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The other Describe functions work the same way.
  static const respond::RecordInfo info =
      Record<PhysicalDriveCreateRequest>("raid.PhysicalDriveCreateRequest")
          .Field(&PhysicalDriveCreateRequest::Devices, "devices")
          .Build();
  return info;
}
// ReplacePD names the same "new_device" key when it binds the body, so the key has to change in
// both places together.
const respond::RecordInfo& PhysicalDriveReplaceRequest::Describe() {
  static const respond::RecordInfo info =
      Record<PhysicalDriveReplaceRequest>("raid.PhysicalDriveReplaceRequest")
          .Field(&PhysicalDriveReplaceRequest::NewDevice, "new_device")
          .Build();
  return info;
}
const respond::RecordInfo& PhysicalDriveDeleteBatchRequest::Describe() {
  static const respond::RecordInfo info =
      Record<PhysicalDriveDeleteBatchRequest>("raid.PhysicalDriveDeleteBatchRequest")
          .Field(&PhysicalDriveDeleteBatchRequest::PdUuids, "pd_uuids")
          .Build();
  return info;
}
// Serves both locate routes. The single route takes its drive from the path and ignores any
// pd_uuids in the body.
const respond::RecordInfo& PhysicalDriveLocateRequest::Describe() {
  static const respond::RecordInfo info =
      Record<PhysicalDriveLocateRequest>("raid.PhysicalDriveLocateRequest")
          .Field(&PhysicalDriveLocateRequest::PdUuids, "pd_uuids")
          .Field(&PhysicalDriveLocateRequest::Locate, "locate")
          .Build();
  return info;
}
// Serves both marker routes. As with locate, the single route doesn't read pd_uuids.
const respond::RecordInfo& PhysicalDriveMarkerRequest::Describe() {
  static const respond::RecordInfo info =
      Record<PhysicalDriveMarkerRequest>("raid.PhysicalDriveMarkerRequest")
          .Field(&PhysicalDriveMarkerRequest::PdUuids, "pd_uuids")
          .Field(&PhysicalDriveMarkerRequest::Marker, "marker")
          .Build();
  return info;
}
const respond::RecordInfo& PhysicalDriveHotSpareRequest::Describe() {
  static const respond::RecordInfo info =
      Record<PhysicalDriveHotSpareRequest>("raid.PhysicalDriveHotSpareRequest")
          .Field(&PhysicalDriveHotSpareRequest::DgUuids, "dg_uuids")
          .Build();
  return info;
}

// pdUsecase_ is held by shared_ptr because task::ViewOf takes it for the tasks queued below,
// whereas bdUsecase_ is used just inside the handlers and is a plain member.
PhysicalDriveChangeHandler::PhysicalDriveChangeHandler(const ChangeDeps& deps)
    : tasks_(deps.tasks),
      bdUsecase_(deps.orch),
      pdUsecase_(std::make_shared<usecases::PhysicalDriveUsecase>(deps.orch)),
      dgUsecase_(std::make_shared<usecases::DriveGroupUsecase>(deps.orch)),
      precheck_(deps.orch, deps.host) {}

void PhysicalDriveChangeHandler::CreatePD(httpserver::HttpContext& ctx) {
  PhysicalDriveCreateRequest req;
  // BindChange returns an empty string on success and the failure text otherwise. That text is
  // replaced by the fixed kInvalidBody here. A key in the last list must be present and not null,
  // but its array may be empty.
  if (!BindChange(ctx, req, "PhysicalDriveCreateRequest", {}, {{"devices", "Devices"}}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  // An empty array passes the binding above. Without this check the loops would do nothing and the
  // client would get a success answer with no tasks.
  if (req.Devices.empty()) {
    respond::Error(ctx, kBadRequest,
                   "should provide at least one device to create a physical drive");
    return;
  }
  // Listed once, before the loop, so that the devices of one request are judged against the same
  // list.
  auto [devices, listErr] = bdUsecase_.GetList(ctx.Ctx());
  if (listErr) {
    respond::Error(ctx, core::kGeneralErrorCode, listErr.Message());
    return;
  }
  // Checking is a separate pass from queuing. If the second of two devices is refused, the first
  // has not been queued yet and nothing has to be undone.
  for (const std::string& device : req.Devices) {
    if (core::Error err = precheck_.CheckCreate(device, 0, devices)) {
      AnswerRefusalCode(ctx, err);
      return;
    }
  }
  // The allowance grows with the whole request and each task gets the full sum: two devices give 2
  // * 15 = 30 seconds to both tasks, not 15 to each.
  auto timeout = kRefreshPerDevice * static_cast<int64_t>(req.Devices.size());
  std::vector<int64_t> ids;
  for (const std::string& device : req.Devices) {
    auto action = task::CreatePhysicalDrive(device, false, 0, timeout, task::ViewOf(pdUsecase_));
    auto [waiter, err] = task::AddResultTask(*tasks_, action);
    // An action that can't be added contributes no id, so the answer can hold fewer ids than the
    // request has devices.
    if (!err) ids.push_back(waiter->TaskId());
  }
  AnswerSubmittedList(ctx, ids, "task_submitted.create_physical_drives");
}

void PhysicalDriveChangeHandler::ReplacePD(httpserver::HttpContext& ctx) {
  // The drive is resolved before the body is read, so an unknown uuid is answered even when the
  // body is malformed too.
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx, *pdUsecase_);
  if (!pd) return;
  PhysicalDriveReplaceRequest req;
  // new_device stands in the first list, which refuses an empty string as well as a missing key.
  if (!BindChange(ctx, req, "PhysicalDriveReplaceRequest", {{"new_device", "NewDevice"}}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  auto [devices, listErr] = bdUsecase_.GetList(ctx.Ctx());
  if (listErr) {
    respond::Error(ctx, core::kGeneralErrorCode, listErr.Message());
    return;
  }
  // The precheck needs both sides: the state of the drive being replaced and the new device's
  // entry in the list just read.
  if (core::Error err = precheck_.CheckReplace(*pd, req.NewDevice, devices)) {
    AnswerRefusalCode(ctx, err);
    return;
  }
  int64_t id =
      Queue(*tasks_, task::ReplacePhysicalDrive(pd->Uuid, req.NewDevice, task::ViewOf(pdUsecase_)));
  AnswerSubmitted(ctx, id, "task_submitted.replace_physical_drive");
}

bool PhysicalDriveChangeHandler::lookUpBatch(httpserver::HttpContext& ctx,
                                             const std::vector<std::string>& items,
                                             std::vector<entity::PhysicalDriveRef>& out) {
  std::vector<uint64_t> uuids;
  // All items are parsed before the first lookup. For "999","x" the malformed "x" is reported,
  // although drive 999 may not exist either. ParseUuidsOrAnswer has written the refusal when it
  // returns false.
  if (!ParseUuidsOrAnswer(ctx, items, "invalid uuid number %s", uuids)) return false;
  for (uint64_t uuid : uuids) {
    auto [pd, err] = pdUsecase_->GetDetail(uuid);
    if (err) {
      respond::Error(ctx, usecases::kPdNotFound, log::Sprintf("target pd %d not found", uuid));
      return false;
    }
    // After a later failure out still holds the drives found so far, so callers may use it only
    // when the result is true.
    out.push_back(pd);
  }
  return true;
}

void PhysicalDriveChangeHandler::DeletePDBatch(httpserver::HttpContext& ctx) {
  PhysicalDriveDeleteBatchRequest req;
  if (std::string failure =
          BindChange(ctx, req, "PhysicalDriveDeleteBatchRequest", {}, {{"pd_uuids", "PdUuids"}});
      !failure.empty()) {
    // Passes the binding text on to the client, unlike the create, replace, locate and marker
    // routes, which send kInvalidBody.
    respond::Error(ctx, kBadRequest, failure);
    return;
  }
  std::vector<uint64_t> uuids;
  if (!ParseUuidsOrAnswer(ctx, req.PdUuids, "invalid uuid number %s", uuids)) return;
  // Each drive is looked up and judged before the next one.
  for (uint64_t uuid : uuids) {
    auto [pd, err] = pdUsecase_->GetDetail(uuid);
    if (err) {
      respond::Error(ctx, usecases::kPdNotFound, log::Sprintf("target pd %d not found", uuid));
      return;
    }
    // This interleaving is why lookUpBatch isn't used. For 18, 17, 999 with 17 not deletable, the
    // answer is the refusal of 17 and 999 is not looked up. With lookUpBatch the unknown 999 would
    // be reported first.
    if (core::Error refused = precheck_.CheckDelete(*pd)) {
      const auto* status = refused.As<core::StatusError>();
      // The precheck's code is kept while the text is replaced by one naming the drive. An error
      // that carries no status falls back to the general code.
      respond::Error(ctx, status ? status->Code() : core::kGeneralErrorCode,
                     log::Sprintf("target pd %d can't be deleted", uuid));
      return;
    }
  }
  std::vector<int64_t> ids;
  // Starts only once the loop above has accepted every drive. Ids are collected in request order.
  for (uint64_t uuid : uuids) {
    ids.push_back(Queue(*tasks_, task::DeletePhysicalDrive(uuid, task::ViewOf(pdUsecase_))));
  }
  AnswerSubmittedList(ctx, ids, "task_submitted.delete_physical_drives");
}

void PhysicalDriveChangeHandler::DeletePDSingle(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx, *pdUsecase_);
  if (!pd) return;
  if (core::Error err = precheck_.CheckDelete(*pd)) {
    AnswerRefusalCode(ctx, err);
    return;
  }
  int64_t id = Queue(*tasks_, task::DeletePhysicalDrive(pd->Uuid, task::ViewOf(pdUsecase_)));
  AnswerSubmitted(ctx, id, "task_submitted.delete_physical_drive");
}

// Shared by the batch and single routes so that the flag means the same in both. Locate defaults
// to false, so a body without "locate" builds the unlocate task.
std::shared_ptr<task::taskAction> PhysicalDriveChangeHandler::locateAction(uint64_t uuid, bool on) {
  return on ? task::LocatePhysicalDrive(uuid, task::ViewOf(pdUsecase_))
            : task::UnlocatePhysicalDrive(uuid, task::ViewOf(pdUsecase_));
}

void PhysicalDriveChangeHandler::LocatePDBatch(httpserver::HttpContext& ctx) {
  PhysicalDriveLocateRequest req;
  // No key is required, so "{}" binds and leads to a success answer with an empty list, while an
  // empty body is refused.
  if (!BindChange(ctx, req, "PhysicalDriveLocateBatchRequest", {}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  std::vector<entity::PhysicalDriveRef> pds;
  // All lookups come before the first precheck here, the reverse of DeletePDBatch: an unknown
  // drive late in the list is reported ahead of an earlier one that can't be located.
  if (!lookUpBatch(ctx, req.PdUuids, pds)) return;
  for (const auto& pd : pds) {
    if (core::Error err = precheck_.CheckLocate(*pd)) {
      AnswerRefusal(ctx, err);
      return;
    }
  }
  std::vector<int64_t> ids;
  for (const auto& pd : pds) {
    auto [waiter, err] = task::AddTask(*tasks_, locateAction(pd->Uuid, req.Locate));
    // As in CreatePD, an action that can't be added is left out of the answered ids.
    if (!err) ids.push_back(waiter->TaskId());
  }
  AnswerSubmittedList(ctx, ids, "task_submitted.locate_physical_drives");
}

void PhysicalDriveChangeHandler::LocatePDSingle(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx, *pdUsecase_);
  if (!pd) return;
  PhysicalDriveLocateRequest req;
  if (!BindChange(ctx, req, "PhysicalDriveLocateRequest", {}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  // Arguments are evaluated before the call, so the action object is built even when the precheck
  // refuses. Constructing an action must therefore have no effect on the drive.
  SubmitIfAllowed(ctx, precheck_.CheckLocate(*pd), *tasks_, locateAction(pd->Uuid, req.Locate),
                  "task_submitted.locate_physical_drive");
}

void PhysicalDriveChangeHandler::MarkerPDBatch(httpserver::HttpContext& ctx) {
  PhysicalDriveMarkerRequest req;
  if (!BindChange(ctx, req, "PhysicalDriveMarkerBatchRequest", {{"marker", "Marker"}}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  // One marker applies to the whole batch, so it is judged before any uuid is parsed. A bad marker
  // is reported even if the uuids are bad as well.
  core::PhysicalDriveMarker marker = apicommon::ParsePdMarker(req.Marker);
  if (marker == core::PDM_UNKNOWN) {
    respond::Error(ctx, kBadRequest, log::Sprintf("invalid marker %s", req.Marker));
    return;
  }
  std::vector<entity::PhysicalDriveRef> pds;
  if (!lookUpBatch(ctx, req.PdUuids, pds)) return;
  for (const auto& pd : pds) {
    if (core::Error err = precheck_.CheckMarker(*pd, marker)) {
      const auto* status = err.As<core::StatusError>();
      // Keeps the precheck's code but sends one fixed text that doesn't say which drive was
      // refused.
      respond::Error(ctx, status ? status->Code() : core::kGeneralErrorCode,
                     "target pd cannot be marked");
      return;
    }
  }
  std::vector<int64_t> ids;
  for (const auto& pd : pds) {
    ids.push_back(
        Queue(*tasks_, task::MarkPhysicalDrive(pd->Uuid, marker, task::ViewOf(pdUsecase_))));
  }
  AnswerSubmittedList(ctx, ids, "task_submitted.mark_physical_drives");
}

void PhysicalDriveChangeHandler::MarkerPDSingle(httpserver::HttpContext& ctx) {
  // Here the drive comes first and the marker second, so with both wrong the answer is about the
  // drive. The batch route reports the marker.
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx, *pdUsecase_);
  if (!pd) return;
  PhysicalDriveMarkerRequest req;
  if (!BindChange(ctx, req, "PhysicalDriveMarkerRequest", {{"marker", "Marker"}}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  core::PhysicalDriveMarker marker = apicommon::ParsePdMarker(req.Marker);
  if (marker == core::PDM_UNKNOWN) {
    respond::Error(ctx, kBadRequest, log::Sprintf("invalid marker %s", req.Marker));
    return;
  }
  SubmitIfAllowed(ctx, precheck_.CheckMarker(*pd, marker), *tasks_,
                  task::MarkPhysicalDrive(pd->Uuid, marker, task::ViewOf(pdUsecase_)),
                  "task_submitted.mark_physical_drives");
}

void PhysicalDriveChangeHandler::SetPDAsGlobalHotspare(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx, *pdUsecase_);
  if (!pd) return;
  // Takes no body: the path uuid is the whole request, and the precheck result goes straight to
  // SubmitIfAllowed.
  SubmitIfAllowed(ctx, precheck_.CheckSetHotspare(*pd), *tasks_,
                  task::SetPhysicalDriveHotspareGlobal(pd->Uuid, task::ViewOf(pdUsecase_)),
                  "task_submitted.enable_physical_drive_global_hotspare");
}

void PhysicalDriveChangeHandler::UnsetPDGlobalHotspare(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx, *pdUsecase_);
  if (!pd) return;
  SubmitIfAllowed(ctx, precheck_.CheckUnsetGlobalHotspare(*pd), *tasks_,
                  task::UnsetPhysicalDriveHotspareGlobal(pd->Uuid, task::ViewOf(pdUsecase_)),
                  "task_submitted.disable_physical_drive_global_hotspare");
}

void PhysicalDriveChangeHandler::SetPDAsHotspare(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx, *pdUsecase_);
  if (!pd) return;
  // The drive's own state is judged before the body is read.
  if (core::Error err = precheck_.CheckSetHotspare(*pd)) {
    AnswerRefusal(ctx, err);
    return;
  }
  PhysicalDriveHotSpareRequest req;
  if (std::string failure =
          BindChange(ctx, req, "PhysicalDriveHotSpareRequest", {}, {{"dg_uuids", "DgUuids"}});
      !failure.empty()) {
    respond::Error(ctx, kBadRequest, failure);
    return;
  }
  // Numbers are parsed in a pass of their own, so a malformed item is reported ahead of an unknown
  // group that stands before it.
  std::vector<int64_t> numbers;
  for (const std::string& item : req.DgUuids) {
    int64_t number = 0;
    if (!ParseSigned(item, number)) {
      respond::Error(ctx, kBadRequest, log::Sprintf("the input uuid %s is unavailable", item));
      return;
    }
    numbers.push_back(number);
  }
  std::vector<uint64_t> dgUuids;
  for (int64_t number : numbers) {
    // A negative number is accepted by the parse and wraps in the cast: -1 is looked up as
    // 18446744073709551615. The signed value is kept so that the refusal can show the number the
    // client sent.
    auto [dg, err] = dgUsecase_->GetDetail(static_cast<uint64_t>(number));
    if (err) {
      respond::Error(ctx, usecases::kDgNotFound,
                     log::Sprintf("the drivegroup %d is not found", number));
      return;
    }
    dgUuids.push_back(dg->Uuid);
  }
  // An empty dg_uuids skips both loops and still queues a task with an empty group list, which
  // makes it a valid request and not an error.
  AnswerSubmitted(ctx,
                  Queue(*tasks_, task::SetPhysicalDriveHotspare(pd->Uuid, std::move(dgUuids),
                                                                task::ViewOf(pdUsecase_))),
                  "task_submitted.update_physical_drive_hotspares");
}

}  // namespace tolvamgr::api::web::raid
