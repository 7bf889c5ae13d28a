#include "mgr/api/web/route_table.h"

#include <set>
#include <utility>

#include "mgr/api/web/common/parse_resource.h"
#include "mgr/api/web/common/respond/envelope.h"

namespace tolvamgr::api::web {

namespace {

using G = RouteGroupId;
namespace c = ::tolvamgr::common;

// Both parts stay unknown, which makes it equal to the Permission{} that DeclaredPermission
// returns for a pattern it can't find.
constexpr Permission kNone{};
// The four helpers below fix the action and leave the resource to the row. The action follows what
// the route does and not its HTTP method: POST /users only lists and needs Get, and DELETE
// /raid/cc/tasks/stop needs Update.
constexpr Permission Get(c::RBACResource r) {
  return {r, c::RBACA_GET};
}
constexpr Permission Create(c::RBACResource r) {
  return {r, c::RBACA_CREATE};
}
constexpr Permission Update(c::RBACResource r) {
  return {r, c::RBACA_UPDATE};
}
constexpr Permission Delete(c::RBACResource r) {
  return {r, c::RBACA_DELETE};
}

// The static is built on the first call, and the language makes that safe across threads. The rows
// hold string views of literals, which live as long as the program, so callers may keep references
// and views.
const std::vector<RouteSpec>& Table() {
  // Row order is registration order. Method and path together must be unique, because
  // DeclaredPermission keeps just the first of two equal rows. A handler name may repeat, as Login
  // does for /login and /login/perpetual. A row in a group that needs a login must declare the
  // permission parseResource derives from its path and method, or PermissionMismatches reports it.
  static const std::vector<RouteSpec> routes = {
      // Common, log-in, setup and websocket.
      {"GET", "/ping", G::kPlain, "Ping", kNone},
      {"GET", "/version", G::kPlain, "GetVersion", kNone},
      {"POST", "/login", G::kEngine, "Login", kNone},
      {"POST", "/login/perpetual", G::kEngine, "Login", kNone},
      {"POST", "/logout", G::kPlain, "Logout", kNone},
      {"PUT", "/token", G::kPlain, "RefreshTokenHandler", kNone},
      {"GET", "/status", G::kPlain, "GetStatusInfo", kNone},
      {"GET", "/time", G::kPlain, "GetTime", kNone},
      {"DELETE", "/users/:id/token", G::kPlain, "DeleteUserToken", kNone},
      {"GET", "/socket", G::kEngine, "socketHandler", kNone},
      {"POST", "/setup/host_token/verify", G::kSetup, "VerifyHostToken", kNone},
      {"POST", "/setup/bind", G::kSetup, "BindHostUser", kNone},
      // Users.
      {"POST", "/users", G::kUsers, "ListUsers", Get(c::RBACR_USER)},
      {"GET", "/users/filter_options", G::kUsers, "UserListFilterOptions", Get(c::RBACR_USER)},
      {"POST", "/users/create", G::kUsers, "CreateUser", Create(c::RBACR_USER)},
      {"GET", "/users/:id", G::kUsers, "GetUser", Get(c::RBACR_USER)},
      {"DELETE", "/users/:id", G::kUsers, "DeleteUser", Delete(c::RBACR_USER)},
      {"PUT", "/users/:id", G::kUsers, "EditUser", Update(c::RBACR_USER)},
      {"PUT", "/users/:id/notification", G::kUsers, "EditUserNotification", Update(c::RBACR_USER)},
      {"GET", "/users/me", G::kUsers, "GetUserMe", Get(c::RBACR_USERME)},
      {"PUT", "/users/me", G::kUsers, "EditUserMe", Update(c::RBACR_USERME)},
      {"PUT", "/users/me/notification", G::kUsers, "EditUserNotificationMe",
       Update(c::RBACR_USERME)},
      // Dashboard, statistics, events, tasks, notification settings and hosts.
      {"GET", "/dashboard", G::kDashboard, "GetDashboard", Get(c::RBACR_STAT)},
      {"POST", "/statistics/dgs", G::kStatistics, "QueryDgs", Get(c::RBACR_STAT)},
      {"POST", "/statistics/dgs/candidates", G::kStatistics, "QueryDgCandidates",
       Get(c::RBACR_STAT)},
      {"POST", "/statistics/vds", G::kStatistics, "QueryVds", Get(c::RBACR_STAT)},
      {"POST", "/statistics/vds/candidates", G::kStatistics, "QueryVdCandidates",
       Get(c::RBACR_STAT)},
      {"POST", "/statistics/pds", G::kStatistics, "QueryPds", Get(c::RBACR_STAT)},
      {"POST", "/statistics/pds/candidates", G::kStatistics, "QueryPdCandidates",
       Get(c::RBACR_STAT)},
      {"POST", "/events", G::kEvents, "GetEventList", Get(c::RBACR_EVENT)},
      {"GET", "/events/filter_options", G::kEvents, "EventListFilterOptions", Get(c::RBACR_EVENT)},
      {"PUT", "/events", G::kEvents, "CheckAllEvents", Update(c::RBACR_EVENT)},
      {"POST", "/events/unchecked", G::kEvents, "GetUncheckedEventList", Get(c::RBACR_EVENT)},
      {"GET", "/events/:id", G::kEvents, "GetEvent", Get(c::RBACR_EVENT)},
      {"PUT", "/events/:id", G::kEvents, "CheckEvent", Update(c::RBACR_EVENT)},
      {"DELETE", "/events", G::kEvents, "DeleteEvents", Delete(c::RBACR_EVENT)},
      {"DELETE", "/events/all", G::kEvents, "DeleteAllEvents", Delete(c::RBACR_EVENT)},
      {"DELETE", "/events/:id", G::kEvents, "DeleteEvent", Delete(c::RBACR_EVENT)},
      {"POST", "/tasks", G::kTasks, "GetTaskList", Get(c::RBACR_TASK)},
      {"GET", "/tasks/:id", G::kTasks, "GetTask", Get(c::RBACR_TASK)},
      {"GET", "/config/notifications", G::kConfig, "GetNotification", Get(c::RBACR_SYSTEM)},
      {"PUT", "/config/notifications", G::kConfig, "UpdateNotification", Update(c::RBACR_SYSTEM)},
      {"POST", "/config/notifications/testmail", G::kConfig, "SendTestMail",
       Create(c::RBACR_SYSTEM)},
      {"POST", "/hosts/gpus", G::kHosts, "GetHostGPUs", Get(c::RBACR_HOST)},
      {"POST", "/hosts/cpu", G::kHosts, "GetCPUInfo", Get(c::RBACR_HOST)},
      {"POST", "/hosts/procs", G::kHosts, "GetProcs", Get(c::RBACR_HOST)},
      {"GET", "/hosts/local/sleep", G::kHosts, "GetSleepConfig", Get(c::RBACR_HOST)},
      {"GET", "/hosts/local", G::kHosts, "GetSystemOverview", Get(c::RBACR_HOST)},
      {"GET", "/hosts/local/time", G::kHosts, "GetLocalTime", Get(c::RBACR_HOST)},
      {"POST", "/hosts/local/netifaces", G::kHosts, "GetNetIfacesLocal", Get(c::RBACR_HOST)},
      // SCSI and NVMe drives.
      {"POST", "/raid/sds", G::kRaid, "GetSDList", Get(c::RBACR_SD)},
      {"GET", "/raid/sds/filter_options", G::kRaid, "SDListFilterOptions", Get(c::RBACR_SD)},
      {"GET", "/raid/sds/:wwid", G::kRaid, "GetSD", Get(c::RBACR_SD)},
      {"POST", "/raid/nds", G::kRaid, "GetNDList", Get(c::RBACR_ND)},
      {"GET", "/raid/nds/filter_options", G::kRaid, "NDListFilterOptions", Get(c::RBACR_ND)},
      {"GET", "/raid/nds/:nqn", G::kRaid, "GetND", Get(c::RBACR_ND)},
      // Physical drives.
      {"POST", "/raid/pds", G::kRaid, "GetPDList", Get(c::RBACR_PD)},
      {"GET", "/raid/pds/filter_options", G::kRaid, "PDListFilterOptions", Get(c::RBACR_PD)},
      {"DELETE", "/raid/pds", G::kRaid, "DeletePDBatch", Delete(c::RBACR_PD)},
      {"POST", "/raid/pds/create", G::kRaid, "CreatePD", Create(c::RBACR_PD)},
      {"POST", "/raid/pds/create/candidates/nds", G::kRaid, "GetPdCreateNdCandidates",
       Create(c::RBACR_PD)},
      {"POST", "/raid/pds/create/candidates/sds", G::kRaid, "GetPdCreateSdCandidates",
       Create(c::RBACR_PD)},
      {"PUT", "/raid/pds/locate", G::kRaid, "LocatePDBatch", Update(c::RBACR_PD)},
      {"PUT", "/raid/pds/marker", G::kRaid, "MarkerPDBatch", Update(c::RBACR_PD)},
      {"GET", "/raid/pds/:uuid", G::kPdItem, "GetPD", Get(c::RBACR_PD)},
      {"DELETE", "/raid/pds/:uuid", G::kPdItem, "DeletePDSingle", Delete(c::RBACR_PD)},
      {"PUT", "/raid/pds/:uuid/locate", G::kPdItem, "LocatePDSingle", Update(c::RBACR_PD)},
      {"POST", "/raid/pds/:uuid/hotspare", G::kPdItem, "SetPDAsHotspare", Update(c::RBACR_PD)},
      {"POST", "/raid/pds/:uuid/hotspare/global", G::kPdItem, "SetPDAsGlobalHotspare",
       Update(c::RBACR_PD)},
      {"DELETE", "/raid/pds/:uuid/hotspare/global", G::kPdItem, "UnsetPDGlobalHotspare",
       Update(c::RBACR_PD)},
      {"PUT", "/raid/pds/:uuid/marker", G::kPdItem, "MarkerPDSingle", Update(c::RBACR_PD)},
      {"POST", "/raid/pds/:uuid/replace", G::kPdItem, "ReplacePD", Update(c::RBACR_PD)},
      {"POST", "/raid/pds/:uuid/replace/candidates", G::kPdItem, "ReplacePDCandidates",
       Get(c::RBACR_PD)},
      // Drive groups.
      {"POST", "/raid/dgs", G::kRaid, "GetDGList", Get(c::RBACR_DG)},
      {"GET", "/raid/dgs/filter_options", G::kRaid, "DGListFilterOptions", Get(c::RBACR_DG)},
      {"POST", "/raid/dgs/create", G::kRaid, "CreateDG", Create(c::RBACR_DG)},
      {"POST", "/raid/dgs/create/candidates", G::kRaid, "GetDgCreateCandidates",
       Create(c::RBACR_DG)},
      {"DELETE", "/raid/dgs", G::kRaid, "DeleteDGBatch", Delete(c::RBACR_DG)},
      {"GET", "/raid/dgs/:uuid", G::kDgItem, "GetDG", Get(c::RBACR_DG)},
      {"DELETE", "/raid/dgs/:uuid", G::kDgItem, "DeleteDGSingle", Delete(c::RBACR_DG)},
      {"POST", "/raid/dgs/:uuid/pds", G::kDgItem, "GetPDListUnderDG", Get(c::RBACR_DG)},
      {"POST", "/raid/dgs/:uuid/vds", G::kDgItem, "GetDGVDList", Get(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/rebuild_speed", G::kDgItem, "SetDgRebuildSpeed",
       Update(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/init_speed", G::kDgItem, "SetDgInitSpeed", Update(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/resync_speed", G::kDgItem, "SetDgResyncSpeed", Update(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/cc_speed", G::kDgItem, "SetDgCcSpeed", Update(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/controller", G::kDgItem, "SetDgController", Update(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/spdk_bdev", G::kDgItem, "SetDgSpdkBdev", Update(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/journal_mode", G::kDgItem, "SetDgJournalMode", Update(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/auto_failover", G::kDgItem, "SetDgAutoFailover",
       Update(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/locate", G::kDgItem, "LocateDG", Update(c::RBACR_DG)},
      {"PUT", "/raid/dgs/:uuid/rescue", G::kDgItem, "SetDGRescueMode", Update(c::RBACR_DG)},
      {"POST", "/raid/dgs/:uuid/hotspares", G::kDgItem, "GetDGHotspares", Get(c::RBACR_DG)},
      {"POST", "/raid/dgs/:uuid/hotspares/candidates", G::kDgItem, "GetDGHotspareCandidates",
       Get(c::RBACR_DG)},
      {"POST", "/raid/dgs/:uuid/hotspares/pds", G::kDgItem, "AddDGHotsparePDs",
       Update(c::RBACR_DG)},
      {"DELETE", "/raid/dgs/:uuid/hotspares/pds", G::kDgItem, "RemoveDGHotsparePDBatch",
       Update(c::RBACR_DG)},
      {"DELETE", "/raid/dgs/:uuid/hotspares/pds/:pd_uuid", G::kDgItem, "RemoveDGHotsparePD",
       Update(c::RBACR_DG)},
      // Virtual drives.
      {"POST", "/raid/vds", G::kRaid, "GetVDList", Get(c::RBACR_VD)},
      {"GET", "/raid/vds/filter_options", G::kRaid, "VDListFilterOptions", Get(c::RBACR_VD)},
      {"DELETE", "/raid/vds", G::kRaid, "DeleteVDBatch", Delete(c::RBACR_VD)},
      {"POST", "/raid/vds/create", G::kRaid, "CreateVD", Create(c::RBACR_VD)},
      {"POST", "/raid/vds/create/candidates", G::kRaid, "GetVdCreateDgCandidate",
       Create(c::RBACR_VD)},
      {"GET", "/raid/vds/:uuid", G::kRaid, "GetVD", Get(c::RBACR_VD)},
      {"DELETE", "/raid/vds/:uuid", G::kRaid, "DeleteVDSingle", Delete(c::RBACR_VD)},
      {"DELETE", "/raid/vds/:uuid/force", G::kRaid, "ForceDeleteVD", Delete(c::RBACR_VD)},
      {"POST", "/raid/vds/:uuid/cache", G::kRaid, "AddVDCache", Update(c::RBACR_VD)},
      {"DELETE", "/raid/vds/:uuid/cache", G::kRaid, "RemoveVDCache", Update(c::RBACR_VD)},
      {"POST", "/raid/vds/:uuid/cache/candidates", G::kRaid, "GetVDCacheCandidates",
       Get(c::RBACR_VD)},
      {"POST", "/raid/vds/:uuid/ets", G::kRaid, "GetVDExportTargets", Get(c::RBACR_VD)},
      {"POST", "/raid/vds/:uuid/ets/candidates", G::kRaid, "GetVDExportTargetCandidates",
       Get(c::RBACR_VD)},
      // Controllers and consistency checks.
      {"POST", "/raid/cxs", G::kRaid, "GetCXList", Get(c::RBACR_CX)},
      {"GET", "/raid/cxs/:uuid", G::kRaid, "GetCX", Get(c::RBACR_CX)},
      {"POST", "/raid/cc/tasks", G::kRaid, "GetCcTask", Get(c::RBACR_CC)},
      {"POST", "/raid/cc/tasks/start", G::kRaid, "StartCcManualTask", Create(c::RBACR_CC)},
      {"DELETE", "/raid/cc/tasks/stop", G::kRaid, "StopCcCurrentTask", Update(c::RBACR_CC)},
      {"GET", "/raid/cc/setting", G::kRaid, "GetCcSetting", Get(c::RBACR_CC)},
      {"PUT", "/raid/cc/setting", G::kRaid, "UpdateCcSetting", Update(c::RBACR_CC)},
      {"POST", "/raid/cc/manual/candidates", G::kRaid, "GetCcManualTaskCandidates",
       Get(c::RBACR_CC)},
      {"POST", "/raid/cc/schedule/candidates", G::kRaid, "GetCcExcludeDGCandidates",
       Get(c::RBACR_CC)},
      {"POST", "/raid/cc/reports", G::kRaid, "GetReport", Get(c::RBACR_CC)},
      {"GET", "/raid/cc/reports/filter_options", G::kRaid, "CcReportListFilterOptions",
       Get(c::RBACR_CC)},
  };
  return routes;
}

// Takes the name by value and moves it into the closure, so the returned handler owns its text and
// can outlive the caller's string.
httpserver::Handler NotAvailable(std::string name) {
  return [name = std::move(name)](httpserver::HttpContext& ctx) {
    respond::Error(ctx, c::kGeneralErrorCode,
                   "the endpoint " + name + " is not available in this version");
  };
}

}  // namespace

// The switch has no default, so compilers that check enum switches can warn when a new group lacks
// a case. The return after it serves values outside the enumerators.
std::string_view GroupName(RouteGroupId group) {
  switch (group) {
    case G::kPlain:
      return "plain";
    case G::kEngine:
      return "engine";
    case G::kSetup:
      return "setup";
    case G::kUsers:
      return "users";
    case G::kDashboard:
      return "dashboard";
    case G::kStatistics:
      return "statistics";
    case G::kEvents:
      return "events";
    case G::kTasks:
      return "tasks";
    case G::kConfig:
      return "config";
    case G::kRaid:
      return "raid";
    case G::kPdItem:
      return "pd item";
    case G::kDgItem:
      return "dg item";
    case G::kHosts:
      return "hosts";
  }
  return "unknown";
}

// Written as a list of exceptions: a group added to the enum counts as needing a login until it is
// named here. A group named here is also skipped by PermissionMismatches, so its declared
// permissions go unchecked.
bool NeedsLogin(RouteGroupId group) {
  return group != G::kPlain && group != G::kEngine && group != G::kSetup;
}

// Hands out the table itself, not a copy; the reference stays valid for the whole run.
const std::vector<RouteSpec>& WebRoutes() {
  return Table();
}

// Rebuilds the path segment by segment. With the number 1234, /raid/pds/:uuid/locate becomes
// /api/v1/raid/pds/1234/locate; with the text nqn.x, /raid/nds/:nqn becomes
// /api/v1/raid/nds/nqn.x.
std::string SamplePath(const RouteSpec& route, std::string_view number, std::string_view text) {
  std::string out = "/api/v1";
  std::string_view path = route.path;
  // Steps over the leading slash without looking at it, so a route path must begin with one;
  // otherwise its first character would be lost.
  size_t start = 1;
  // The bound includes path.size() so that a trailing slash survives: for /a/ the last round
  // starts at 3, takes an empty segment and adds just the slash. An empty path skips the loop and
  // gives /api/v1 alone.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += "/";
    // Only these two names take the text. Any other parameter, such as :id, :uuid or :pd_uuid,
    // takes the number, so a new parameter that holds free text has to be added here. A route with
    // two numeric parameters gets the same number in both places.
    if (segment == ":wwid" || segment == ":nqn") {
      out += text;
    } else if (!segment.empty() && segment[0] == ':') {
      out += number;
    } else {
      out += segment;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Expects the pattern as registered, not the path of a request: /api/v1/users/:id is found,
// /api/v1/users/7 is not. The match is exact, including the case of the method.
Permission DeclaredPermission(std::string_view method, std::string_view pattern) {
  // Built on the first call and then only read. The map is allocated and deliberately not freed,
  // so no destructor runs at exit while another thread might still look something up.
  static const auto* const declared = [] {
    auto* map = new std::map<std::pair<std::string, std::string>, Permission, std::less<>>();
    for (const RouteSpec& route : Table()) {
      // The key carries the /api/v1 prefix, the same text RegisterRoutes gives the router. emplace
      // leaves an existing entry alone, so the first of two equal rows wins.
      map->emplace(std::pair{std::string(route.method), "/api/v1" + std::string(route.path)},
                   route.permission);
    }
    return map;
  }();
  auto it = declared->find(std::pair{std::string(method), std::string(pattern)});
  // An unknown permission can mean two things: the pattern is not in the table, or its row
  // declares kNone. A caller can't tell them apart from the result.
  return it == declared->end() ? Permission{} : it->second;
}

// Tries each route that needs a login with up to three sample paths and lists the ones where
// parseResource disagrees with the row. An entry is the method and the failing path, for example
// GET /api/v1/raid/sds/1234.
std::vector<std::string> PermissionMismatches() {
  std::vector<std::string> out;
  for (const RouteSpec& route : Table()) {
    // Rows outside the login groups declare kNone, so there is no permission to compare.
    if (!NeedsLogin(route.group)) continue;
    // A WWID may be all digits, an NQN is text: both forms must derive the same permission.
    for (std::string_view text : {"5000c500a1b2c3d4", "nqn.2014-08.org.example:disk1", "1234"}) {
      // The text matters only for :wwid and :nqn; other routes yield the same path in all three
      // rounds.
      std::string path = SamplePath(route, "1234", text);
      auto [resource, action] = webcommon::parseResource(path, route.method);
      if (Permission{resource, action} != route.permission) {
        out.push_back(std::string(route.method) + " " + path);
        // Leaves the loop over the texts, not the one over the routes, so a route is listed at
        // most once, with the first path that failed.
        break;
      }
    }
  }
  return out;
}

// Adds one chain per row in table order. Handlers are found by the name in the row, so a misspelt
// name still registers the route but with the NotAvailable answer; MissingHandlers reveals such
// names.
void RegisterRoutes(httpserver::Router& router, const GroupLayers& layers,
                    const Handlers& handlers) {
  for (const RouteSpec& route : Table()) {
    httpserver::HandlerChain chain;
    // Copies the group's layers, because the handler is appended next and the shared chain must
    // not grow from route to route. A group without an entry in layers starts with an empty chain
    // and its routes get the handler alone, so the caller must supply the layers of any group that
    // needs a check.
    if (auto it = layers.find(route.group); it != layers.end()) chain = it->second;
    auto handler = handlers.find(route.handler);
    // The handler goes last, behind the layers, and NotAvailable takes the same place, so a route
    // without a handler keeps its group's layers too.
    chain.push_back(handler != handlers.end() ? handler->second
                                              : NotAvailable(std::string(route.handler)));
    // The chain belongs to this round of the loop, so it can be moved into the router.
    router.Handle(std::string(route.method), "/api/v1" + std::string(route.path), std::move(chain));
  }
}

// Names come out in the order of their first row. If Login is missing, its two rows give one
// entry.
std::vector<std::string> MissingHandlers(const Handlers& handlers) {
  std::vector<std::string> out;
  // Views are enough here, as they point at the table's literals.
  std::set<std::string_view> seen;
  for (const RouteSpec& route : Table()) {
    // insert runs only for a name the handlers lack, and its second is true just the first time,
    // which keeps repeated names out.
    if (handlers.count(route.handler) == 0 && seen.insert(route.handler).second) {
      out.emplace_back(route.handler);
    }
  }
  return out;
}

}  // namespace tolvamgr::api::web
