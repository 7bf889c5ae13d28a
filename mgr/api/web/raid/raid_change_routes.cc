#include "mgr/api/web/raid/raid_change_routes.h"

#include <memory>

#include "mgr/api/web/raid/dg_lifecycle_handler.h"

namespace tolvamgr::api::web::raid {

namespace {

// Binds a member function of a shared handler object to a route handler.
template <typename H>
httpserver::Handler On(const std::shared_ptr<H>& handler,
                       void (H::*method)(httpserver::HttpContext&)) {
  return [handler, method](httpserver::HttpContext& ctx) { ((*handler).*method)(ctx); };
}

}  // namespace

ChangeHandlers RaidChangeHandlers(const ChangeDeps& deps) {
  auto dgs = std::make_shared<DriveGroupLifecycleHandler>(deps);
  using D = DriveGroupLifecycleHandler;
  return {
      {"CreateDG", On(dgs, &D::CreateDG)},
      {"DeleteDGBatch", On(dgs, &D::DeleteDGBatch)},
      {"DeleteDGSingle", On(dgs, &D::DeleteDGSingle)},
  };
}

}  // namespace tolvamgr::api::web::raid
