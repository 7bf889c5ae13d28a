/*
 * Answers the HTTP routes that change one drive group's settings and hot spares, or list its
 * spares. A route first looks up the group, then binds the body if it takes one, resolves the
 * controller or drives named there, asks the precheck, and hands a single action to the task
 * queue. The reply reports a submitted task; the engine is changed when that task runs, not here.
 * An early return means that the refusal has already been written to ctx, so nothing may be
 * answered after it.
 */
#include "mgr/api/web/raid/dg_settings_handler.h"

#include <algorithm>
#include "mgr/api/common/parsers.h"

#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/raid/change_answers.h"
#include "mgr/api/web/raid/item_lookup.h"
#include "mgr/api/web/raid/physical_drive_handler.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/task/usecase_views.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace apicommon = ::tolvamgr::api::common;
using respond::Record;

}  // namespace

const respond::RecordInfo& DriveGroupSetSpeedRequest::Describe() {
  // The local static is built once, on the first call, even if several threads arrive together,
  // and the returned reference stays valid afterwards. Each Field ties a member to its JSON key.
  // The other Describe functions work the same way.
  static const respond::RecordInfo info =
      Record<DriveGroupSetSpeedRequest>("raid.DriveGroupSetSpeedRequest")
          .Field(&DriveGroupSetSpeedRequest::Speed, "speed")
          .Build();
  return info;
}
const respond::RecordInfo& DriveGroupSetCxRequest::Describe() {
  static const respond::RecordInfo info =
      Record<DriveGroupSetCxRequest>("raid.DriveGroupSetCxRequest")
          .Field(&DriveGroupSetCxRequest::CxUuid, "cx_uuid")
          .Build();
  return info;
}
const respond::RecordInfo& DriveGroupSwitchRequest::Describe() {
  static const respond::RecordInfo info =
      Record<DriveGroupSwitchRequest>("raid.DriveGroupSwitchRequest")
          .Field(&DriveGroupSwitchRequest::Enable, "enable")
          .Build();
  return info;
}
const respond::RecordInfo& DriveGroupSetJournalModeRequest::Describe() {
  static const respond::RecordInfo info =
      Record<DriveGroupSetJournalModeRequest>("raid.DriveGroupSetJournalModeRequest")
          .Field(&DriveGroupSetJournalModeRequest::Mode, "mode")
          .Build();
  return info;
}
const respond::RecordInfo& DriveGroupLocateRequest::Describe() {
  static const respond::RecordInfo info =
      Record<DriveGroupLocateRequest>("raid.DriveGroupLocateRequest")
          .Field(&DriveGroupLocateRequest::Locate, "locate")
          .Build();
  return info;
}
const respond::RecordInfo& DriveGroupHotsparePdsRequest::Describe() {
  static const respond::RecordInfo info =
      Record<DriveGroupHotsparePdsRequest>("raid.DriveGroupHotsparePdsRequest")
          .Field(&DriveGroupHotsparePdsRequest::PdUuids, "pd_uuids")
          .Build();
  return info;
}

DriveGroupSettingsHandler::DriveGroupSettingsHandler(const ChangeDeps& deps)
    : tasks_(deps.tasks),
      dgUsecase_(std::make_shared<usecases::DriveGroupUsecase>(deps.orch)),
      pdUsecase_(std::make_shared<usecases::PhysicalDriveUsecase>(deps.orch)),
      cxUsecase_(std::make_shared<usecases::ControllerUsecase>(deps.orch)),
      precheck_(deps.orch, deps.host) {}

// Shared body of the four speed routes, which differ only in `action`, the factory for one
// attribute. For example, {"speed":"High"} on the rebuild route ends as rebuild_speed=high at the
// engine.
void DriveGroupSettingsHandler::setSpeed(httpserver::HttpContext& ctx, SpeedAction action) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  DriveGroupSetSpeedRequest req;
  // Naming speed as required makes {"speed":""} a body error; otherwise the empty word would go on
  // to ParseSpeedMode.
  if (!BindChange(ctx, req, "DriveGroupSetSpeedRequest", {{"speed", "Speed"}}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  // An unknown word is not refused: it travels as the placeholder speed.
  core::DriveGroupSpeedMode speed = apicommon::ParseSpeedMode(req.Speed);
  // The action is an argument, so it is built before SubmitIfAllowed weighs the precheck's error,
  // even for a change that is then refused. Building an action must therefore change nothing by
  // itself.
  SubmitIfAllowed(ctx, precheck_.CheckSetSpeed(*dg, speed), *tasks_,
                  action(dg->Uuid, speed, task::ViewOf(dgUsecase_)),
                  "task_submitted.set_drive_group_speed");
}

void DriveGroupSettingsHandler::SetDgController(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  DriveGroupSetCxRequest req;
  if (!BindChange(ctx, req, "DriveGroupSetCxRequest", {{"cx_uuid", "CxUuid"}}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  auto [cxUuid, parseErr] = core::ParseUint64(req.CxUuid);
  if (parseErr) {
    respond::Error(ctx, kBadRequest, parseErr.Message());
    return;
  }
  // The lookup error has to be tested before `cx` is dereferenced in the precheck call below. An
  // unparsable uuid answers kBadRequest, an unknown one kCxNotFound.
  auto [cx, lookupErr] = cxUsecase_->GetDetail(cxUuid);
  if (lookupErr) {
    respond::Error(ctx, usecases::kCxNotFound, lookupErr.Message());
    return;
  }
  // The action needs the views of both use cases because the engine is sent the controller's id,
  // not its uuid: uuid 96 goes out as controller=1.
  SubmitIfAllowed(ctx, precheck_.CheckSetCX(*dg, *cx), *tasks_,
                  task::SetDriveGroupController(dg->Uuid, cx->Uuid, task::ViewOf(cxUsecase_),
                                                task::ViewOf(dgUsecase_)),
                  "task_submitted.set_drive_group_controller");
}

void DriveGroupSettingsHandler::SetDgAutoFailover(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  DriveGroupSwitchRequest req;
  // No field is required, so {} binds with Enable at its default of false and switches failover
  // off. An empty body is still refused.
  if (!BindChange(ctx, req, "DriveGroupSetAutoFailoverRequest", {}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  auto action = req.Enable
                    ? task::EnableDriveGroupAutoFailover(dg->Uuid, task::ViewOf(dgUsecase_))
                    : task::DisableDriveGroupAutoFailover(dg->Uuid, task::ViewOf(dgUsecase_));
  SubmitIfAllowed(ctx, precheck_.CheckSetAutoFailover(*dg, req.Enable), *tasks_, action,
                  "task_submitted.set_drive_group_autofailover");
}

void DriveGroupSettingsHandler::SetDgSpdkBdev(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  DriveGroupSwitchRequest req;
  if (!BindChange(ctx, req, "DriveGroupSetSpdkBdevRequest", {}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  auto action = req.Enable ? task::EnableDriveGroupSpdkBdev(dg->Uuid, task::ViewOf(dgUsecase_))
                           : task::DisableDriveGroupSpdkBdev(dg->Uuid, task::ViewOf(dgUsecase_));
  SubmitIfAllowed(ctx, precheck_.CheckSetSPDKBdev(*dg, req.Enable), *tasks_, action,
                  "task_submitted.set_drive_group_spdk_bdev");
}

void DriveGroupSettingsHandler::SetDgJournalMode(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  DriveGroupSetJournalModeRequest req;
  if (!BindChange(ctx, req, "DriveGroupSetJournalModeRequest", {}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  // A missing mode is not a body error: {} leaves the string empty, which parses to the unknown
  // mode. The precheck then decides by group: one without journal support is refused with 1421,
  // one with it is sent journal=unknown.
  core::DriveGroupJournalMode mode = apicommon::ParseJournalMode(req.Mode);
  SubmitIfAllowed(ctx, precheck_.CheckSetJournalMode(*dg, mode), *tasks_,
                  task::SetDriveGroupJournalMode(dg->Uuid, mode, task::ViewOf(dgUsecase_)),
                  "task_submitted.set_drive_group_journal_mode");
}

void DriveGroupSettingsHandler::SetDGRescueMode(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  SubmitIfAllowed(ctx, precheck_.CheckRescue(*dg), *tasks_,
                  task::SetDriveGroupRescueMode(dg->Uuid, task::ViewOf(dgUsecase_)),
                  "task_submitted.enable_drive_group_rescue_mode");
}

void DriveGroupSettingsHandler::LocateDG(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  DriveGroupLocateRequest req;
  if (!BindChange(ctx, req, "DriveGroupLocateRequest", {}).empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return;
  }
  // {} leaves Locate false and so stops locating. The precheck is not told the direction, so
  // starting and stopping obey the same rule.
  auto action = req.Locate ? task::LocateDriveGroup(dg->Uuid, task::ViewOf(dgUsecase_))
                           : task::UnlocateDriveGroup(dg->Uuid, task::ViewOf(dgUsecase_));
  SubmitIfAllowed(ctx, precheck_.CheckLocate(*dg), *tasks_, action,
                  "task_submitted.locate_drive_group");
}

void DriveGroupSettingsHandler::GetDGHotspares(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  std::vector<entity::PhysicalDriveRef> spares;
  // Hotspares holds global spares as well as dedicated ones, so each drive must be looked up
  // before it can be judged. One whose lookup fails is logged and left out, and the rest are still
  // answered.
  for (uint64_t uuid : dg->Hotspares) {
    auto [pd, err] = pdUsecase_->GetDetail(uuid);
    if (err) {
      log::Errorf("[API] failed to get physical drive from dg's hotspare");
      continue;
    }
    // A global spare smaller than every member could replace none of them.
    if (pd->GlobalHotspare && pd->SectorNum < dg->GetMinSectNum()) continue;
    spares.push_back(pd);
  }
  std::stable_sort(spares.begin(), spares.end(),
                   [](const entity::PhysicalDriveRef& a, const entity::PhysicalDriveRef& b) {
                     return a->Id < b->Id;
                   });
  respond::ListWithFilter(ctx, parsePhysicalDrives(spares, *dgUsecase_), respond::VoidOptions{});
}

void DriveGroupSettingsHandler::GetDGHotspareCandidates(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  std::vector<entity::PhysicalDriveRef> candidates;
  // The check is the one AddDGHotsparePDs uses, so the list and that route agree while the state
  // stays the same. Refusal reasons are dropped: a group that can take no spare gets an empty
  // list, not an error.
  for (const entity::PhysicalDriveRef& pd :
       pdUsecase_->GetSortedList([](const entity::PhysicalDriveRef&a,
                                    const entity::PhysicalDriveRef&b) { return a->Id < b->Id; })) {
    if (!precheck_.CheckSetHotspare(*dg, *pd)) candidates.push_back(pd);
  }
  respond::ListWithFilter(ctx, parsePhysicalDrives(candidates, *dgUsecase_),
                          respond::VoidOptions{});
}

// Null means the refusal is already answered, so callers just return. An empty item fails in the
// parse and never reaches the lookup.
entity::PhysicalDriveRef DriveGroupSettingsHandler::lookUpPd(httpserver::HttpContext& ctx,
                                                             const std::string& item) {
  auto [uuid, parseErr] = core::ParseUint64(item);
  if (parseErr) {
    respond::Error(ctx, kBadRequest, parseErr.Message());
    return nullptr;
  }
  auto [pd, err] = pdUsecase_->GetDetail(uuid);
  if (err) {
    respond::Error(ctx, usecases::kPdNotFound, err.Message());
    return nullptr;
  }
  return pd;
}

bool DriveGroupSettingsHandler::bindHotspareBatch(
    httpserver::HttpContext& ctx,
    const std::function<bool(const entity::PhysicalDriveEntity&)>& accept,
    std::vector<uint64_t>& uuids) {
  DriveGroupHotsparePdsRequest req;
  if (!BindChange(ctx, req, "DriveGroupHotsparePdsRequest", {}, {{"pd_uuids", "PdUuids"}})
           .empty()) {
    respond::Error(ctx, kBadRequest, kInvalidBody);
    return false;
  }
  // Stops at the first bad item. With ["18","x"], drive 18 is accepted and pushed, then x is
  // answered and false returned, so on false `uuids` may be partly filled and must not be used.
  // Callers queue only after the whole list has passed, which makes a batch all or nothing.
  for (const std::string& item : req.PdUuids) {
    entity::PhysicalDriveRef pd = lookUpPd(ctx, item);
    if (!pd || !accept(*pd)) return false;
    uuids.push_back(pd->Uuid);
  }
  return true;
}

void DriveGroupSettingsHandler::AddDGHotsparePDs(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  // Capturing by reference holds because bindHotspareBatch calls this only before it returns.
  // AnswerRefusal lets the precheck's error decide the code: 1307 for a drive that is too small,
  // 1410 for the MD group.
  auto addable = [&](const entity::PhysicalDriveEntity& pd) {
    core::Error err = precheck_.CheckSetHotspare(*dg, pd);
    if (err) AnswerRefusal(ctx, err);
    return !err;
  };
  std::vector<uint64_t> uuids;
  if (!bindHotspareBatch(ctx, addable, uuids)) return;
  // The precheck has already run once per drive, so none is made here. An empty list never meets
  // it and still queues a task, which edits no drive. `uuids` is moved away and must not be read
  // afterwards.
  AnswerSubmitted(ctx,
                  Queue(*tasks_, task::AddDriveGroupHotspares(dg->Uuid, std::move(uuids),
                                                              task::ViewOf(dgUsecase_))),
                  "task_submitted.add_drive_group_hotspares");
}

void DriveGroupSettingsHandler::RemoveDGHotsparePDBatch(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  auto removable = [&](const entity::PhysicalDriveEntity& pd) {
    core::Error err = precheck_.CheckUnsetHotspare(*dg, pd);
    // The batch names every refusal as "not a hot spare of this group".
    if (err) respond::Error(ctx, usecases::kPdHotspareState, err.Message());
    return !err;
  };
  std::vector<uint64_t> uuids;
  if (!bindHotspareBatch(ctx, removable, uuids)) return;
  AnswerSubmitted(ctx,
                  Queue(*tasks_, task::RemoveDriveGroupHotspares(dg->Uuid, std::move(uuids),
                                                                 task::ViewOf(dgUsecase_))),
                  "task_submitted.remove_drive_group_hotspares");
}

void DriveGroupSettingsHandler::RemoveDGHotsparePD(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx, *dgUsecase_);
  if (!dg) return;
  entity::PhysicalDriveRef pd = lookUpPd(ctx, ctx.Param("pd_uuid"));
  if (!pd) return;
  // The rule is the batch's, but the code is not: the same refused drive answers kBadRequest here
  // and kPdHotspareState there.
  if (core::Error err = precheck_.CheckUnsetHotspare(*dg, *pd)) {
    respond::Error(ctx, kBadRequest, err.Message());
    return;
  }
  // Queues the batch's action with a one-element list, so both kinds of removal run the same task
  // code.
  AnswerSubmitted(ctx,
                  Queue(*tasks_, task::RemoveDriveGroupHotspares(dg->Uuid, {pd->Uuid},
                                                                 task::ViewOf(dgUsecase_))),
                  "task_submitted.remove_drive_group_hotspares");
}

}  // namespace tolvamgr::api::web::raid
