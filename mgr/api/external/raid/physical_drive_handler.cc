#include "mgr/api/external/raid/physical_drive_handler.h"

#include "mgr/api/common/sort_funcs.h"
#include "mgr/api/external/common/answers.h"
#include "mgr/api/external/raid/views.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::external::raid {

namespace core = ::tolvamgr::common;
using extcommon::Json;

namespace {

// The drive-group id of a drive that belongs to no group.
constexpr int kNoDriveGroup = -1;

}  // namespace

PhysicalDriveHandler::PhysicalDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                                           std::shared_ptr<const usecases::HostInfo> host)
    : pdUsecase_(orch), dgUsecase_(orch), pdPrecheck_(orch, std::move(host)) {}

void PhysicalDriveHandler::answerList(
    httpserver::HttpContext& ctx,
    const std::function<bool(const entity::PhysicalDriveEntity&)>& keep) {
  auto pds = pdUsecase_.GetSortedList(
      [](const entity::PhysicalDriveRef& a, const entity::PhysicalDriveRef& b) {
        return api::common::PhysicalDriveSortFunc(*a, *b);
      });
  auto dgs = dgUsecase_.GetMap();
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
  if (err) return extcommon::ReturnBadRequest(ctx, err.Message());
  answerList(ctx, [node](const entity::PhysicalDriveEntity& pd) { return pd.NumaNode == node; });
}

void PhysicalDriveHandler::GetPd(httpserver::HttpContext& ctx) {
  auto [uuid, parseErr] = core::ParseUint64(ctx.Param("uuid"));
  if (parseErr) return extcommon::ReturnBadRequest(ctx, parseErr.Message());
  auto [pd, err] = pdPrecheck_.CheckSource(uuid, true);
  if (err) return extcommon::ReturnStatusError(ctx, err);
  extcommon::Return(ctx, PhysicalDriveInfo(*pd, dgUsecase_.GetMap()));
}

}  // namespace tolvamgr::api::external::raid
