/*
 * Resolves a route parameter to an entity in two steps, a parse to a 64-bit number and then a
 * usecase lookup. Because a failed step has already written the response, callers test the result
 * for null and return without answering again.
 */
#include "mgr/api/web/raid/item_lookup.h"

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::api::web::raid {

namespace core = ::tolvamgr::common;

namespace {
constexpr core::StatusCode kBadRequest = 201;
}  // namespace

entity::DriveGroupRef getDgFromCtx(httpserver::HttpContext& ctx,
                                   const usecases::DriveGroupUsecase& dgs,
                                   const std::string& param) {
  // The parameter name is passed in so that a route which calls its uuid something else can use
  // the same lookup.
  auto [uuid, parseErr] = core::ParseUint64(ctx.Param(param));
  if (parseErr) {
    respond::Error(ctx, kBadRequest, "");
    return nullptr;
  }
  auto [dg, err] = dgs.GetDetail(uuid);
  if (err) {
    respond::Error(ctx, usecases::kDgNotFound, err.Message());
    return nullptr;
  }
  return dg;
}

entity::PhysicalDriveRef getPdFromCtx(httpserver::HttpContext& ctx,
                                      const usecases::PhysicalDriveUsecase& pds,
                                      const std::string& param) {
  auto [uuid, parseErr] = core::ParseUint64(ctx.Param(param));
  if (parseErr) {
    respond::Error(ctx, kBadRequest, "");
    return nullptr;
  }
  auto [pd, err] = pds.GetDetail(uuid);
  if (err) {
    respond::Error(ctx, usecases::kPdNotFound, err.Message());
    return nullptr;
  }
  return pd;
}

entity::VirtualDriveRef getVdFromCtx(httpserver::HttpContext& ctx,
                                     const usecases::VirtualDriveUsecase& vds) {
  auto [uuid, parseErr] = core::ParseUint64(ctx.Param("uuid"));
  if (!parseErr) {
    auto [vd, err] = vds.GetDetail(uuid);
    // The one successful exit. A parse error and a failed lookup both fall through to the shared
    // refusal below, which drops the lookup's text.
    if (!err) return vd;
  }
  respond::Error(ctx, kBadRequest, "");
  return nullptr;
}

}  // namespace tolvamgr::api::web::raid
