#include "mgr/api/external/raid/virtual_drive_handler.h"

#include "mgr/api/common/sort_funcs.h"
#include "mgr/api/external/common/answers.h"
#include "mgr/api/external/raid/views.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::external::raid {

namespace core = ::tolvamgr::common;
using extcommon::Json;

VirtualDriveHandler::VirtualDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch)
    : vdUsecase_(orch), vdPrecheck_(orch) {}

void VirtualDriveHandler::GetVdList(httpserver::HttpContext& ctx) {
  auto vds = vdUsecase_.GetSortedList(
      [](const entity::VirtualDriveRef& a, const entity::VirtualDriveRef& b) {
        return api::common::VirtualDriveSortFunc(*a, *b);
      });
  std::vector<Json> views;
  for (const entity::VirtualDriveRef& vd : vds) views.push_back(VirtualDriveInfoForWin(*vd));
  extcommon::ReturnList(ctx, views);
}

void VirtualDriveHandler::GetVd(httpserver::HttpContext& ctx) {
  auto [uuid, parseErr] = core::ParseUint64(ctx.Param("uuid"));
  if (parseErr) return extcommon::ReturnBadRequest(ctx, parseErr.Message());
  auto [vd, err] = vdPrecheck_.CheckSource(uuid, true);
  if (err) return extcommon::ReturnStatusError(ctx, err);
  extcommon::Return(ctx, VirtualDriveInfoForWin(*vd));
}

}  // namespace tolvamgr::api::external::raid
