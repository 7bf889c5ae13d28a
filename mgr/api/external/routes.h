// The route table of the external API: every route under /api/v1 with its checks, fixed
// segments registered before the :uuid routes beside them.
#ifndef TOLVA_MGR_API_EXTERNAL_ROUTES_H_
#define TOLVA_MGR_API_EXTERNAL_ROUTES_H_

#include <string>

#include "mgr/api/common/auth/tokens.h"
#include "mgr/api/common/httpserver/router.h"
#include "mgr/api/external/common/common_handler.h"
#include "mgr/api/external/events/event_handler.h"
#include "mgr/api/external/middleware.h"
#include "mgr/api/external/raid/drive_group_handler.h"
#include "mgr/api/external/raid/nvme_drive_handler.h"
#include "mgr/api/external/raid/physical_drive_handler.h"
#include "mgr/api/external/raid/virtual_drive_handler.h"

namespace tolvamgr::api::external {

// The objects one run of the server routes to.
struct RunHandlers {
  EngineStatus& engine;
  auth::Authenticator& auth;  // the admin token first, then this run's sessions
  extcommon::CommonHandler& common;
  events::EventHandler* events;  // null: the event routes answer that they are not built
  raid::NVMeDriveHandler& nds;
  raid::PhysicalDriveHandler& pds;
  raid::DriveGroupHandler& dgs;
  raid::VirtualDriveHandler& vds;
  SourceCheck pdCheck;
  SourceCheck dgCheck;
  SourceCheck vdCheck;
};

void RegisterRoutes(httpserver::Router& router, const RunHandlers& handlers);

// The answer of a route whose handler this build does not have: HTTP 500 naming it.
httpserver::Handler NotBuilt(const std::string& handler);

// GET and HEAD of the files under `folder` at /swagger/<path>: no listings, and a path that
// names no readable file, or tries to leave the folder, gets the router's 404.
void RegisterSwagger(httpserver::Router& router, const std::string& folder);

}  // namespace tolvamgr::api::external

#endif  // TOLVA_MGR_API_EXTERNAL_ROUTES_H_
