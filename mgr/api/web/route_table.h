// The web API's routes under /api/v1: method, path, route group (and so the layers a request
// passes), the handler's name and the permission the token check derives for it. The table is
// the one place a route is declared; registration and the start-up check both read it.
#ifndef TOLVA_MGR_API_WEB_ROUTE_TABLE_H_
#define TOLVA_MGR_API_WEB_ROUTE_TABLE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mgr/api/common/httpserver/router.h"
#include "mgr/internal/common/enums.h"

namespace tolvamgr::api::web {

enum class RouteGroupId {
  kPlain,   // no layer of its own
  kEngine,  // the engine check
  kSetup,
  kUsers,
  kDashboard,
  kStatistics,
  kEvents,
  kTasks,
  kConfig,
  kRaid,
  kPdItem,  // raid, then the physical-drive item check
  kDgItem,  // raid, then the drive-group item check
  kHosts,
};

std::string_view GroupName(RouteGroupId group);
// Whether the group's routes pass the token-and-role check.
bool NeedsLogin(RouteGroupId group);

struct Permission {
  common::RBACResource resource = common::RBACR_UNKNOWN;
  common::RBACAction action = common::RBACA_UNKNOWN;
  bool operator==(const Permission&) const = default;
};

struct RouteSpec {
  std::string_view method;
  std::string_view path;  // below /api/v1
  RouteGroupId group;
  std::string_view handler;
  Permission permission;  // unknown for the groups without a token check
};

// Every route, in the order they are registered.
const std::vector<RouteSpec>& WebRoutes();

// The permission the route registered as `method` and `pattern` (with its "/api/v1" prefix)
// declares; unknown for a pattern the table lacks.
Permission DeclaredPermission(std::string_view method, std::string_view pattern);

// The routes whose registered permission differs from what the token check derives from a
// request to them; empty when the table and the permission map agree.
std::vector<std::string> PermissionMismatches();

// A request path for the route, its parameters filled with `number` (uuids and ids) or
// `text` (WWIDs and NQNs, which may be any text).
std::string SamplePath(const RouteSpec& route, std::string_view number, std::string_view text);

using Handlers = std::map<std::string, httpserver::Handler, std::less<>>;
using GroupLayers = std::map<RouteGroupId, httpserver::HandlerChain>;

// Registers every route on the router with its group's layers; a route whose handler is not
// among `handlers` answers code 200 with a text saying the endpoint is not available.
void RegisterRoutes(httpserver::Router& router, const GroupLayers& layers,
                    const Handlers& handlers);

// The names of the table's handlers that `handlers` lacks, each once.
std::vector<std::string> MissingHandlers(const Handlers& handlers);

}  // namespace tolvamgr::api::web

#endif  // TOLVA_MGR_API_WEB_ROUTE_TABLE_H_
