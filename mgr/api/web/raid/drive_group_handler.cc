#include "mgr/api/web/raid/drive_group_handler.h"

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/raid/raid_views.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::web::raid {

namespace {

constexpr common::StatusCode kDgNotFound = 1400;

bool ByDgId(const entity::DriveGroupRef& a, const entity::DriveGroupRef& b) {
  return a->Id < b->Id;
}
bool ByCxId(const entity::ControllerRef& a, const entity::ControllerRef& b) {
  return a->Id < b->Id;
}

}  // namespace

DriveGroupHandler::DriveGroupHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch)
    : DgUsecase(orch), VdUsecase(orch), cxUsecase(orch) {}

void DriveGroupHandler::GetDGList(HttpContext& c) {
  std::vector<DriveGroupInfo> rows;
  for (const entity::DriveGroupRef& dg : DgUsecase.GetSortedList(ByDgId)) {
    rows.push_back(parseDriveGroupInfo(*dg, VdUsecase.GetListByDG(dg->Uuid)));
  }
  respond::ListWithFilter(c, rows, getDGListFilterOption(cxUsecase.GetSortedList(ByCxId)));
}

void DriveGroupHandler::DGListFilterOptions(HttpContext& c) {
  respond::WithMetadata(c, getDGListFilterOption(cxUsecase.GetSortedList(ByCxId)));
}

void DriveGroupHandler::GetDG(HttpContext& c) {
  auto [uuid, parseErr] = common::ParseUint64(c.Param("uuid"));
  if (parseErr) {
    respond::Error(c, 201, parseErr.Message());
    return;
  }
  auto [dg, err] = DgUsecase.GetDetail(uuid);
  if (err) {
    respond::Error(c, kDgNotFound, err.Message());
    return;
  }
  respond::WithMetadata(c, parseDriveGroupDetail(*dg, VdUsecase.GetListByDG(uuid).size()));
}

}  // namespace tolvamgr::api::web::raid
