/*
 * Serves the physical-drive routes. The lists share answerList and differ only in their filter,
 * while routes on one drive start in getPdFromCtx, which has already answered when it returns
 * null. Simple changes go through checkAndRun, which takes a precheck and a maker of the action;
 * routes that need a body do the same steps themselves, with the parsing in between. Setting
 * hot-spare targets is the exception: it calls the drive-group usecase directly, group by group,
 * without the task manager.
 */
#include "mgr/api/external/raid/physical_drive_handler.h"

#include <set>

#include "mgr/api/common/parsers.h"
#include "mgr/api/common/sort_funcs.h"
#include "mgr/api/external/common/answers.h"
#include "mgr/api/external/raid/task_wait.h"
#include "mgr/api/external/raid/views.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/task/physical_drive_actions.h"
#include "mgr/internal/task/usecase_views.h"

namespace tolvamgr::api::external::raid {

namespace core = ::tolvamgr::common;
using extcommon::Json;

namespace {

// The drive-group id of a drive that belongs to no group.
constexpr int kNoDriveGroup = -1;
// How long a new drive may take to show in the refreshed mirror.
constexpr std::chrono::seconds kCreateRefreshTimeout{15};

// The text of a required, non-empty string key, or empty once the refusal is answered.
std::string RequiredText(httpserver::HttpContext& ctx, const Json& body, const char* key) {
  auto it = body.find(key);
  // An empty value is itself refused, so an empty result can only mean that the refusal has been
  // answered.
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    extcommon::ReturnBadRequest(ctx, std::string(key) + " is required and must be a string");
    return "";
  }
  return it->get<std::string>();
}

}  // namespace

// `orch` and `host` are copied, not moved, because several members take them. The drive usecase is
// shared so that actions can hold a view of it.
PhysicalDriveHandler::PhysicalDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                                           std::shared_ptr<const usecases::HostInfo> host,
                                           task::TaskAdder& taskMgr)
    : pdUsecase_(std::make_shared<usecases::PhysicalDriveUsecase>(orch)),
      dgUsecase_(std::make_shared<usecases::DriveGroupUsecase>(orch)),
      bdUsecase_(orch),
      pdPrecheck_(orch, host),
      dgPrecheck_(orch, host),
      taskMgr_(taskMgr) {}

void PhysicalDriveHandler::answerList(
    httpserver::HttpContext& ctx,
    const std::function<bool(const entity::PhysicalDriveEntity&)>& keep) {
  // Sorting comes before filtering, so every list route shows its drives in the same relative
  // order.
  auto pds = pdUsecase_->GetSortedList(
      [](const entity::PhysicalDriveRef& a, const entity::PhysicalDriveRef& b) {
        return api::common::PhysicalDriveSortFunc(*a, *b);
      });
  // One group map serves the views of all drives in the answer.
  auto dgs = dgUsecase_->GetMap();
  std::vector<Json> views;
  for (const entity::PhysicalDriveRef& pd : pds) {
    if (keep(*pd)) views.push_back(PhysicalDriveInfo(*pd, dgs));
  }
  extcommon::ReturnList(ctx, views);
}

void PhysicalDriveHandler::GetPdList(httpserver::HttpContext& ctx) {
  answerList(ctx, [](const entity::PhysicalDriveEntity&) { return true; });
}

void PhysicalDriveHandler::GetPdListFree(httpserver::HttpContext& ctx) {
  answerList(ctx, [](const entity::PhysicalDriveEntity& pd) { return pd.DgId == kNoDriveGroup; });
}

void PhysicalDriveHandler::GetPdListLocating(httpserver::HttpContext& ctx) {
  answerList(ctx, [](const entity::PhysicalDriveEntity& pd) { return pd.IsLocating; });
}

void PhysicalDriveHandler::GetPdListByNuma(httpserver::HttpContext& ctx) {
  auto [node, err] = core::ParseInt(ctx.Param("node"));
  // Only text that does not parse is refused; a node without drives gives an empty list.
  if (err) return extcommon::ReturnBadRequest(ctx, err.Message());
  answerList(ctx, [node](const entity::PhysicalDriveEntity& pd) { return pd.NumaNode == node; });
}

entity::PhysicalDriveRef PhysicalDriveHandler::getPdFromCtx(httpserver::HttpContext& ctx) {
  auto [uuid, parseErr] = core::ParseUint64(ctx.Param("uuid"));
  if (parseErr) {
    extcommon::ReturnBadRequest(ctx, parseErr.Message());
    return nullptr;
  }
  // The flag is true for GET, which lets CheckSource treat reading a drive differently from
  // changing it.
  auto [pd, err] = pdPrecheck_.CheckSource(uuid, ctx.Method() == "GET");
  if (err) {
    extcommon::ReturnStatusError(ctx, err);
    return nullptr;
  }
  return pd;
}

void PhysicalDriveHandler::GetPd(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx);
  if (!pd) return;
  extcommon::Return(ctx, PhysicalDriveInfo(*pd, dgUsecase_->GetMap()));
}

// Asks for the host's block devices on each call. `out` is replaced only on success; on failure it
// is left as it was and the internal error is already answered.
bool PhysicalDriveHandler::readBlockDevices(httpserver::HttpContext& ctx,
                                            std::vector<core::BlockDevice>& out) {
  auto [devices, err] = bdUsecase_.GetList(ctx.Ctx());
  if (err) {
    extcommon::ReturnInternalError(ctx, err.Message());
    return false;
  }
  out = std::move(devices);
  return true;
}

// The order matters: the drive is resolved, then checked, and `make` is called only after the
// check passes, so a refused request builds no action. Both callbacks run before this method
// returns, so the lambdas of the routes may capture `this`.
void PhysicalDriveHandler::checkAndRun(
    httpserver::HttpContext& ctx,
    const std::function<core::Error(const entity::PhysicalDriveEntity&)>& check,
    const std::function<std::shared_ptr<task::taskAction>(uint64_t)>& make) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx);
  if (!pd) return;
  if (core::Error err = check(*pd)) return extcommon::ReturnStatusError(ctx, err);
  if (!RunTaskAndWait(ctx, taskMgr_, make(pd->Uuid))) return;
  extcommon::ReturnError(ctx, 0);
}

void PhysicalDriveHandler::CreatePd(httpserver::HttpContext& ctx) {
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  std::string device = RequiredText(ctx, body, "device");
  if (device.empty()) return;
  std::vector<core::BlockDevice> devices;
  // The device list is read only once the body is known to be usable, so a malformed request does
  // not cost that read. CheckCreate then judges the named device against this list.
  if (!readBlockDevices(ctx, devices)) return;
  if (core::Error err = pdPrecheck_.CheckCreate(device, 0, devices)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  // The action gets the refresh timeout of 15 seconds, and the request waits for the action, so
  // the answer may take that long or longer.
  auto action =
      task::CreatePhysicalDrive(device, false, 0, kCreateRefreshTimeout, task::ViewOf(pdUsecase_));
  entity::PhysicalDriveRef created;
  if (!RunResultTaskAndWait(ctx, taskMgr_, std::move(action), created)) return;
  // A success that gives no drive is answered with the uuid "0".
  extcommon::Return(ctx, Json{{"pd_uuid", std::to_string(created ? created->Uuid : 0)}});
}

void PhysicalDriveHandler::DeletePd(httpserver::HttpContext& ctx) {
  checkAndRun(
      ctx, [this](const entity::PhysicalDriveEntity& pd) { return pdPrecheck_.CheckDelete(pd); },
      [this](uint64_t uuid) { return task::DeletePhysicalDrive(uuid, task::ViewOf(pdUsecase_)); });
}

void PhysicalDriveHandler::LocatePd(httpserver::HttpContext& ctx) {
  checkAndRun(
      ctx, [this](const entity::PhysicalDriveEntity& pd) { return pdPrecheck_.CheckLocate(pd); },
      [this](uint64_t uuid) { return task::LocatePhysicalDrive(uuid, task::ViewOf(pdUsecase_)); });
}

void PhysicalDriveHandler::UnlocatePd(httpserver::HttpContext& ctx) {
  // Switching the locator off passes the same CheckLocate as switching it on.
  checkAndRun(
      ctx, [this](const entity::PhysicalDriveEntity& pd) { return pdPrecheck_.CheckLocate(pd); },
      [this](uint64_t uuid) {
        return task::UnlocatePhysicalDrive(uuid, task::ViewOf(pdUsecase_));
      });
}

void PhysicalDriveHandler::SetPdHotspareGlobal(httpserver::HttpContext& ctx) {
  checkAndRun(
      ctx,
      [this](const entity::PhysicalDriveEntity& pd) { return pdPrecheck_.CheckSetHotspare(pd); },
      [this](uint64_t uuid) {
        return task::SetPhysicalDriveHotspareGlobal(uuid, task::ViewOf(pdUsecase_));
      });
}

void PhysicalDriveHandler::UnsetPdHotspareGlobal(httpserver::HttpContext& ctx) {
  checkAndRun(
      ctx,
      [this](const entity::PhysicalDriveEntity& pd) {
        return pdPrecheck_.CheckUnsetGlobalHotspare(pd);
      },
      [this](uint64_t uuid) {
        return task::UnsetPhysicalDriveHotspareGlobal(uuid, task::ViewOf(pdUsecase_));
      });
}

// The marker must be known before CheckMarker can run, so the steps of checkAndRun are written out
// here with the body parsed between them.
void PhysicalDriveHandler::MarkPd(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx);
  if (!pd) return;
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  std::string text = RequiredText(ctx, body, "marker");
  if (text.empty()) return;
  core::PhysicalDriveMarker marker = api::common::ParsePdMarker(text);
  // Unknown text is turned away first, so CheckMarker is not asked about PDM_UNKNOWN.
  if (marker == core::PDM_UNKNOWN) return extcommon::ReturnBadRequest(ctx, "invalid marker");
  if (core::Error err = pdPrecheck_.CheckMarker(*pd, marker)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  auto action = task::MarkPhysicalDrive(pd->Uuid, marker, task::ViewOf(pdUsecase_));
  if (!RunTaskAndWait(ctx, taskMgr_, std::move(action))) return;
  extcommon::ReturnError(ctx, 0);
}

// Refusals come in the order drive, body, block devices, precheck. CheckReplace needs the old
// drive, the new device's name and the device list together, so it cannot run any earlier.
void PhysicalDriveHandler::ReplacePd(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx);
  if (!pd) return;
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  std::string device = RequiredText(ctx, body, "new_device");
  if (device.empty()) return;
  std::vector<core::BlockDevice> devices;
  if (!readBlockDevices(ctx, devices)) return;
  if (core::Error err = pdPrecheck_.CheckReplace(*pd, device, devices)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  auto action = task::ReplacePhysicalDrive(pd->Uuid, device, task::ViewOf(pdUsecase_));
  if (!RunTaskAndWait(ctx, taskMgr_, std::move(action))) return;
  extcommon::ReturnError(ctx, 0);
}

// The body names the full set of groups the drive is to serve, not a change to it. If the drive
// serves groups 1 and 2 and the body lists 2 and 3, it is removed from 1, left alone in 2 and
// added to 3.
void PhysicalDriveHandler::SetPdHotspareTargets(httpserver::HttpContext& ctx) {
  entity::PhysicalDriveRef pd = getPdFromCtx(ctx);
  if (!pd) return;
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  // A missing key, null and [] all leave this empty, which means the drive is released from every
  // group it serves.
  std::vector<std::string> texts;
  if (auto it = body.find("dg_uuids"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return extcommon::ReturnBadRequest(ctx, "dg_uuids must be an array");
    for (const Json& entry : *it) {
      if (!entry.is_string()) return extcommon::ReturnBadRequest(ctx, "dg_uuids must hold strings");
      texts.push_back(entry.get<std::string>());
    }
  }
  // The drive itself must pass even when the list is empty and the request would only release it.
  if (core::Error err = pdPrecheck_.CheckSetHotspare(*pd)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  // Every listed group passes its checks before any group changes.
  std::set<uint64_t> listed;
  for (const std::string& text : texts) {
    auto [uuid, parseErr] = core::ParseUint64(text);
    if (parseErr) return extcommon::ReturnBadRequest(ctx, parseErr.Message());
    auto [dg, lookupErr] = dgUsecase_->GetDetail(uuid);
    // The first unknown group ends the request at once, before later entries are even parsed,
    // unlike lookUpDgs in the consistency-check routes.
    if (lookupErr || !dg) return extcommon::ReturnError(ctx, 1400);
    if (core::Error err = dgPrecheck_.CheckSetHotspare(*dg, *pd)) {
      return extcommon::ReturnStatusError(ctx, err);
    }
    // The set drops duplicates, so a group listed twice is still handled once.
    listed.insert(uuid);
  }
  // One group's failure must not leave the others half done: each is tried, the last failure
  // answered.
  auto holds = [](const std::vector<uint64_t>& list, uint64_t uuid) {
    return std::find(list.begin(), list.end(), uuid) != list.end();
  };
  core::Error last;
  // All groups are walked, not just the listed ones, because those left out of the list may have
  // to release the drive.
  for (const auto& [uuid, dg] : dgUsecase_->GetMap()) {
    core::Error err;
    // Either side's record is enough to call for a release: the group's own hot-spare list or the
    // drive's list of groups. That covers a case where only one of them shows the link.
    if (!listed.count(uuid)) {
      // A group the drive does not serve has nothing to release: leaving it alone spares a
      // busy group, busy with work of its own, from failing this request.
      if (holds(dg->Hotspares, pd->Uuid) || holds(pd->HotspareDgUuids, uuid)) {
        err = dgUsecase_->RemoveHotspares(ctx.Ctx(), uuid, {pd->Uuid});
      }
    } else if (!holds(dg->Hotspares, pd->Uuid)) {
      // Reached only if the group does not have the drive yet, so repeating a request does not add
      // it again.
      err = dgUsecase_->AddHotspares(ctx.Ctx(), uuid, {pd->Uuid});
    }
    // The loop goes on after a failure. If groups 1 and 3 fail, both are logged, but the answer
    // carries only the message of whichever came last.
    if (err) {
      log::Errorf("[API] failded to set hotspare of dg, error: %v", err);
      last = err;
    }
  }
  // This error does not mean that nothing changed: groups whose call succeeded keep their new
  // setting, and nothing is rolled back.
  if (last) {
    return extcommon::ReturnInternalError(
        ctx, "Unexpected error when setting hotspare to dg: " + last.Message());
  }
  extcommon::ReturnError(ctx, 0);
}

}  // namespace tolvamgr::api::external::raid
