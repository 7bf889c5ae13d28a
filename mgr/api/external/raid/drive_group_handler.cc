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

DriveGroupHandler::DriveGroupHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                                     std::shared_ptr<const usecases::HostInfo> host,
                                     task::TaskAdder& taskMgr)
    : dgUsecaseRef_(std::make_shared<usecases::DriveGroupUsecase>(orch)),
      dgUsecase_(*dgUsecaseRef_),
      vdUsecase_(orch),
      dgPrecheck_(orch, std::move(host)),
      taskMgr_(taskMgr) {}

entity::DriveGroupRef DriveGroupHandler::getDgFromCtx(httpserver::HttpContext& ctx) {
  auto [uuid, parseErr] = core::ParseUint64(ctx.Param("uuid"));
  if (parseErr) {
    extcommon::ReturnBadRequest(ctx, parseErr.Message());
    return nullptr;
  }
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
    views.push_back(DriveGroupInfoWin(*dg, vdUsecase_.GetListByDG(dg->Uuid).size()));
  }
  extcommon::ReturnList(ctx, views);
}

void DriveGroupHandler::GetDgWin(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  extcommon::Return(ctx, DriveGroupInfoWin(*dg, vdUsecase_.GetListByDG(dg->Uuid).size()));
}

void DriveGroupHandler::GetPdListOfDg(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  auto dgs = dgUsecase_.GetMap();
  std::vector<Json> views;
  for (const entity::PhysicalDriveRef& pd : dg->PhysicalDrives) {
    if (pd) views.push_back(PhysicalDriveInfo(*pd, dgs));
  }
  extcommon::ReturnList(ctx, views);
}

void DriveGroupHandler::GetVdListOfDg(httpserver::HttpContext& ctx) {
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  auto vds = vdUsecase_.GetListByDG(dg->Uuid);
  std::stable_sort(vds.begin(), vds.end(),
                   [](const entity::VirtualDriveRef& a, const entity::VirtualDriveRef& b) {
                     return api::common::VirtualDriveSortFunc(*a, *b);
                   });
  std::vector<Json> views;
  for (const entity::VirtualDriveRef& vd : vds) views.push_back(VirtualDriveInfoForWin(*vd));
  extcommon::ReturnList(ctx, views);
}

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
  entity::DriveGroupRef dg = getDgFromCtx(ctx);
  if (!dg) return;
  Json body = Json::parse(ctx.Body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return extcommon::ReturnBadRequest(ctx, "the request body must be a JSON object");
  }
  auto speedText = body.find("speed");
  if (speedText == body.end() || !speedText->is_string() || speedText->get<std::string>().empty()) {
    return extcommon::ReturnBadRequest(ctx, "speed is required and must be a string");
  }
  // The extreme speed is for the engine's own use; outside callers choose among three.
  core::DriveGroupSpeedMode speed = api::common::ParseSpeedMode(speedText->get<std::string>());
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
