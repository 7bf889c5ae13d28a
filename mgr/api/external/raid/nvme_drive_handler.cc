/*
 * Lists NVMe devices as JSON views. Both routes go through answerList, which fetches the device
 * map for each request and applies the route's filter.
 */
#include "mgr/api/external/raid/nvme_drive_handler.h"

#include "mgr/api/external/common/answers.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::external::raid {

namespace core = ::tolvamgr::common;
using extcommon::Json;

namespace {

// The NQN is passed separately because it is the key of the device map.
Json NVMeDriveInfo(const std::string& nqn, const entity::NVMeDriveEntity& nd) {
  Json view;
  view["nqn"] = nqn;
  view["vendor"] = nd.Vendor;
  view["model"] = nd.Model;
  view["serial"] = nd.Serial;
  view["fw_rev"] = nd.FwRev;
  view["capacity"] = nd.Capacity;
  view["dev_path"] = nd.DevPath;
  view["nsid"] = nd.Nsid;
  view["address"] = nd.Address;
  view["numa_node"] = nd.NumaNode;
  return view;
}

}  // namespace

NVMeDriveHandler::NVMeDriveHandler(std::shared_ptr<quorvex::TolvaAPIClient> client)
    : ndUsecase_(::tolvamgr::raid::resource::NVMeDriveRepo(std::move(client))) {}

void NVMeDriveHandler::answerList(httpserver::HttpContext& ctx,
                                  const std::function<bool(const entity::NVMeDriveEntity&)>& keep) {
  auto [drives, err] = ndUsecase_.GetMap(ctx.Ctx());
  // If the devices cannot be read, the request ends in an internal error, never in an empty list.
  if (err) return extcommon::ReturnInternalError(ctx, err.Message());
  // The map is keyed by NQN, so its order is the byte order of the NQNs.
  std::vector<Json> views;
  for (const auto& [nqn, nd] : drives) {
    // Root devices are dropped before the route's own filter is asked, so neither route can show
    // one.
    if (!nd.IsRoot && keep(nd)) views.push_back(NVMeDriveInfo(nqn, nd));
  }
  extcommon::ReturnList(ctx, views);
}

void NVMeDriveHandler::GetNdList(httpserver::HttpContext& ctx) {
  answerList(ctx, [](const entity::NVMeDriveEntity&) { return true; });
}

void NVMeDriveHandler::GetNdListOfNuma(httpserver::HttpContext& ctx) {
  auto [node, err] = core::ParseInt(ctx.Param("node"));
  // A node that is not a number is a bad request, while a number no device matches gives an empty
  // list.
  if (err) return extcommon::ReturnBadRequest(ctx, err.Message());
  answerList(ctx, [node](const entity::NVMeDriveEntity& nd) { return nd.NumaNode == node; });
}

}  // namespace tolvamgr::api::external::raid
