/*
 * Serves the drive-group routes. Those that name a group start in getDgFromCtx, which has already
 * answered when it returns null, so the route just returns. Changing routes then run their
 * prechecks, build an action around a view of the shared drive-group usecase and wait for the task
 * manager to finish it. Success is answered with code 0, except for creation, which answers the
 * new group's uuid. Read routes build JSON views straight from the usecases, without a task.
 */
#include "mgr/api/external/raid/drive_group_handler.h"

#include <algorithm>

#include "mgr/api/common/parsers.h"
#include "mgr/api/common/sort_funcs.h"
#include "mgr/api/external/common/answers.h"
#include "mgr/api/external/raid/task_wait.h"
#include "mgr/api/external/raid/views.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/task/drive_group_actions.h"
#include "mgr/internal/task/usecase_views.h"

namespace tolvamgr::api::external::raid {

namespace core = ::tolvamgr::common;
using extcommon::Json;

// `dgUsecase_` is a reference to the object `dgUsecaseRef_` owns, so the pointer must stay
// declared before the reference: members are initialised in declaration order. Reads go through
// the reference; actions need the shared pointer for ViewOf.
DriveGroupHandler::DriveGroupHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                                     std::shared_ptr<const usecases::HostInfo> host,
                                     task::TaskAdder& taskMgr)
    : dgUsecaseRef_(std::make_shared<usecases::DriveGroupUsecase>(orch)),
      dgUsecase_(*dgUsecaseRef_),
      pdUsecase_(orch),
      vdUsecase_(orch),
      dgPrecheck_(orch, std::move(host)),
      taskMgr_(taskMgr) {}

entity::DriveGroupRef DriveGroupHandler::getDgFromCtx(httpserver::HttpContext& ctx) {
  auto [uuid, parseErr] = core::ParseUint64(ctx.Param("uuid"));
  if (parseErr) {
    extcommon::ReturnBadRequest(ctx, parseErr.Message());
    return nullptr;
  }
  // CheckSource is told whether this is a GET, so one helper serves reading and changing routes,
  // and the request's method decides which kind of check applies.
  auto [dg, err] = dgPrecheck_.CheckSource(uuid, ctx.Method() == "GET");
  if (err) {
    extcommon::ReturnStatusError(ctx, err);
    return nullptr;
  }
  return dg;
}

void DriveGroupHandler::GetDgListWin(httpserver::HttpContext& ctx) {
  auto dgs =
      dgUsecase_.GetSortedList([](const entity::DriveGroupRef& a, const entity::DriveGroupRef& b) {
        return api::common::DriveGroupSortFunc(*a, *b);
      });
  std::vector<Json> views;
  for (const entity::DriveGroupRef& dg : dgs) {
    // Each group costs one lookup of its virtual drives, of which only the number goes into the
    // view.
    views.push_back(DriveGroupInfoWin(*dg, vdUsecase_.GetListByDG(dg->Uuid).size()));
  }
  extcommon::ReturnList(ctx, views);
}

namespace {

// The text of a required, non-empty string key, or null once the refusal is answered.
const Json* FindRequiredText(httpserver::HttpContext& ctx, const Json& body, const char* key) {
  // The result points into `body`, so it is valid only while the caller keeps that object alive
  // and unchanged.
  auto it = body.find(key);
  // The type test must come before get<std::string>(), which throws on any other JSON type.
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    extcommon::ReturnBadRequest(ctx, std::string(key) + " is required and must be a string");
    return nullptr;
  }
  return &*it;
}

}  // namespace

// Refusals come in a fixed order: the shape of the body, the init type, the mode, an empty list,
// malformed uuids, unknown drives, then the prechecks. Only a request that passes them all reaches
// the task manager.
void DriveGroupHandler::CreateDgWin(httpserver::HttpContext& ctx) {
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  auto pdList = body.find("pd_uuids");
  if (pdList == body.end() || !pdList->is_array()) {
    return extcommon::ReturnBadRequest(ctx, "pd_uuids is required and must be an array");
  }
  // All entries are checked for type up front, so the get<std::string>() in the parsing loop
  // further down cannot throw.
  for (const Json& entry : *pdList) {
    if (!entry.is_string()) {
      return extcommon::ReturnBadRequest(ctx, "pd_uuids must hold strings");
    }
  }
  const Json* modeText = FindRequiredText(ctx, body, "mode");
  if (!modeText) return;
  const Json* initText = FindRequiredText(ctx, body, "init_type");
  if (!initText) return;

  // The init type is judged before the mode although its text is fetched second; a body wrong in
  // both gets the init type message.
  core::DriveGroupInitType initType = api::common::ParseDGInitType(initText->get<std::string>());
  if (initType == core::DGIT_UNKNOWN) {
    return extcommon::ReturnBadRequest(ctx, "invalid initialization type of drive group");
  }
  core::DriveGroupMode mode = api::common::ParseDGMode(modeText->get<std::string>());
  if (mode == core::DGM_UNKNOWN) {
    return extcommon::ReturnBadRequest(ctx, "invalid mode of drive group");
  }
  if (pdList->empty()) return extcommon::ReturnBadRequest(ctx, "PD uuids should not be empty");

  // `pdUuids` takes every parsed uuid in request order, `pds` only the drives that were found.
  // Once the unknown count is known to be 0, the two match entry by entry, with a uuid listed
  // twice standing twice in both.
  std::vector<uint64_t> pdUuids;
  std::vector<entity::PhysicalDriveRef> pds;
  int unknown = 0;
  for (const Json& entry : *pdList) {
    const std::string text = entry.get<std::string>();
    auto [uuid, parseErr] = core::ParseUint64(text);
    if (parseErr) return extcommon::ReturnBadRequest(ctx, "pd uuid: " + text);
    pdUuids.push_back(uuid);
    auto [pd, err] = pdUsecase_.GetDetail(uuid);
    // A lookup error counts the same as a missing drive, so both end in 1300.
    if (err || !pd) {
      ++unknown;
    } else {
      pds.push_back(pd);
    }
  }
  // Every entry is parsed before an unknown drive is answered, so a malformed one wins.
  if (unknown > 0) return extcommon::ReturnError(ctx, 1300);
  // The first precheck needs no drives; the second judges the found drives against the mode, which
  // is why it has to wait until all are known.
  if (core::Error err = dgPrecheck_.CheckCreate(mode, 0, false)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  if (core::Error err = dgPrecheck_.CheckCreatePDTargets(mode, pds, false)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  task::CreateDriveGroupParams params;
  params.PdUuids = std::move(pdUuids);
  params.Mode = mode;
  params.InitType = initType;
  // The strip size, CxUuid and journal setting are fixed for this route; nothing in the body can
  // change them.
  params.StripSize = 0;
  params.CxUuid = 0;
  params.Journal = false;
  params.Usecase = task::ViewOf(dgUsecaseRef_);
  entity::DriveGroupRef created;
  // On success the task's result is placed in `created`; on false the request is over and nothing
  // more may be written.
  if (!RunResultTaskAndWait(ctx, taskMgr_, task::CreateDriveGroup(std::move(params)), created)) {
    return;
  }
  // The uuid goes out as text, like the uuids callers send in. A task that succeeds without giving
  // a group is answered as "0".
  extcommon::Return(ctx, Json{{"dg_uuid", std::to_string(created ? created->Uuid : 0)}});
}

void DriveGroupHandler::DeleteDg(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  // The imported group's volumes belong to the host; they never block its release.
  if (!dg->IsMdDrive() && !vdUsecase_.GetListByDG(dg->Uuid).empty()) {
    // An ordinary group with even one virtual drive stops here, and no task is added.
    return extcommon::ReturnError(ctx, 1422);
  }
  auto action = task::DeleteDriveGroup(dg->Uuid, task::ViewOf(dgUsecaseRef_));
  if (!RunTaskAndWait(ctx, taskMgr_, std::move(action))) return;
  extcommon::ReturnError(ctx, 0);
}

void DriveGroupHandler::GetDgWin(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  // Uses the same view function and the same drive count as GetDgListWin, so a group looks alike
  // in the list and on its own.
  extcommon::Return(ctx, DriveGroupInfoWin(*dg, vdUsecase_.GetListByDG(dg->Uuid).size()));
}

void DriveGroupHandler::GetPdListOfDg(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  // The group map is fetched once and shared by the views of all members.
  auto dgs = dgUsecase_.GetMap();
  std::vector<Json> views;
  for (const entity::PhysicalDriveRef& pd : dg->PhysicalDrives) {
    // A member slot can be null and is then skipped, so the answer may be shorter than
    // PhysicalDrives.
    if (pd) views.push_back(PhysicalDriveInfo(*pd, dgs));
  }
  extcommon::ReturnList(ctx, views);
}

void DriveGroupHandler::GetVdListOfDg(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  auto vds = vdUsecase_.GetListByDG(dg->Uuid);
  // Sorting here makes the answer independent of the order GetListByDG returns; drives that
  // compare equal keep that order.
  std::stable_sort(vds.begin(), vds.end(),
                   [](const entity::VirtualDriveRef& a, const entity::VirtualDriveRef& b) {
                     return api::common::VirtualDriveSortFunc(*a, *b);
                   });
  std::vector<Json> views;
  for (const entity::VirtualDriveRef& vd : vds) views.push_back(VirtualDriveInfoForWin(*vd));
  extcommon::ReturnList(ctx, views);
}

// Both locate routes end up here. The same CheckLocate applies to switching on and off, and only
// the action differs.
void DriveGroupHandler::setLocating(httpserver::HttpContext& ctx, bool on) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  if (core::Error err = dgPrecheck_.CheckLocate(*dg)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  auto usecase = task::ViewOf(dgUsecaseRef_);
  auto action =
      on ? task::LocateDriveGroup(dg->Uuid, usecase) : task::UnlocateDriveGroup(dg->Uuid, usecase);
  if (!RunTaskAndWait(ctx, taskMgr_, std::move(action))) return;
  extcommon::ReturnError(ctx, 0);
}

void DriveGroupHandler::SetDgRebuildSpeed(httpserver::HttpContext& ctx) {
  // The group is resolved before the body is read, so a bad or unknown uuid is answered ahead of
  // any fault in the body.
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  auto speedText = body.find("speed");
  if (speedText == body.end() || !speedText->is_string() || speedText->get<std::string>().empty()) {
    return extcommon::ReturnBadRequest(ctx, "speed is required and must be a string");
  }
  // The extreme speed is for the engine's own use; outside callers choose among three.
  core::DriveGroupSpeedMode speed = api::common::ParseSpeedMode(speedText->get<std::string>());
  // Testing for the three allowed values, and not for the unknown one, also turns away speeds that
  // the parser knows but callers may not set.
  if (speed != core::DGSM_LOW && speed != core::DGSM_NORMAL && speed != core::DGSM_HIGH) {
    return extcommon::ReturnBadRequest(ctx, "invalid speed mode of drive group");
  }
  if (core::Error err = dgPrecheck_.CheckSetSpeed(*dg, speed)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  auto action = task::SetDriveGroupRebuildSpeed(dg->Uuid, speed, task::ViewOf(dgUsecaseRef_));
  if (!RunTaskAndWait(ctx, taskMgr_, std::move(action))) return;
  extcommon::ReturnError(ctx, 0);
}

void DriveGroupHandler::SetDgRescueMode(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  // The route reads no body: once the precheck passes, the group's uuid is all the action needs.
  if (core::Error err = dgPrecheck_.CheckRescue(*dg)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  auto action = task::SetDriveGroupRescueMode(dg->Uuid, task::ViewOf(dgUsecaseRef_));
  if (!RunTaskAndWait(ctx, taskMgr_, std::move(action))) return;
  extcommon::ReturnError(ctx, 0);
}

void DriveGroupHandler::LocateDg(httpserver::HttpContext& ctx) {
  setLocating(ctx, true);
}

void DriveGroupHandler::UnlocateDg(httpserver::HttpContext& ctx) {
  setLocating(ctx, false);
}

}  // namespace tolvamgr::api::external::raid
