/*
 * Builds the route table of the external API and serves the Swagger files from a folder.
 * RegisterRoutes puts everything under /api/v1 behind the engine check, then opens a token group
 * for all but the ping, version, setup and token-creation routes. Paths that name one drive or
 * group by uuid also get a resource check. A route whose operation this build does not offer is
 * still registered, with a handler that says so. The Swagger routes are registered on the router
 * itself, outside these groups.
 */
#include "mgr/api/external/routes.h"

#include "mgr/api/common/httpserver/https_server.h"
#include "mgr/api/external/common/answers.h"

namespace tolvamgr::api::external {

namespace core = ::tolvamgr::common;
namespace {

using httpserver::HttpContext;

// Makes a route handler from an object and one of its methods. The object is captured by
// reference, so it must live as long as the router can call the route.
template <typename H>
httpserver::Handler Bind(H& handler, void (H::*method)(HttpContext&)) {
  return [&handler, method](HttpContext& ctx) { (handler.*method)(ctx); };
}

void Ping(HttpContext& ctx) {
  ctx.JSON(200, nlohmann::ordered_json{{"message", "pong"}});
}

void RegisterNvmeDevices(const httpserver::RouteGroup& token, raid::NVMeDriveHandler& h) {
  token.Get("/nvme_devices", {Bind(h, &raid::NVMeDriveHandler::GetNdList)});
  token.Get("/nvme_devices/numa/:node", {Bind(h, &raid::NVMeDriveHandler::GetNdListOfNuma)});
}

void RegisterPhysicalDrives(const httpserver::RouteGroup& token, const RunHandlers& h) {
  using raid::PhysicalDriveHandler;
  token.Get("/physical_drives", {Bind(h.pds, &PhysicalDriveHandler::GetPdList)});
  token.Get("/physical_drives/free", {Bind(h.pds, &PhysicalDriveHandler::GetPdListFree)});
  token.Get("/physical_drives/locate", {Bind(h.pds, &PhysicalDriveHandler::GetPdListLocating)});
  token.Get("/physical_drives/numa/:node", {Bind(h.pds, &PhysicalDriveHandler::GetPdListByNuma)});
  token.Post("/physical_drives", {NotBuilt("CreatePd")});
  // The check is attached to the group and so covers the paths with a :uuid; the lists and the
  // creation above name no existing drive and stay on the token group.
  auto item = token.Group("/physical_drives/:uuid", {ResourceCheckHandle(h.pdCheck)});
  item.Get("", {Bind(h.pds, &PhysicalDriveHandler::GetPd)});
  item.Delete("", {NotBuilt("DeletePd")});
  item.Post("/locate", {NotBuilt("LocatePd")});
  item.Delete("/locate", {NotBuilt("UnlocatePd")});
  item.Put("/marker", {NotBuilt("MarkPd")});
  item.Put("/hotspare", {NotBuilt("SetPdHotspareTargets")});
  item.Post("/hotspare/global", {NotBuilt("SetPdHotspareGlobal")});
  item.Delete("/hotspare/global", {NotBuilt("UnsetPdHotspareGlobal")});
  item.Post("/replace", {NotBuilt("ReplacePd")});
}

void RegisterDriveGroups(const httpserver::RouteGroup& token, const RunHandlers& h) {
  using raid::DriveGroupHandler;
  token.Get("/drive_groups", {Bind(h.dgs, &DriveGroupHandler::GetDgListWin)});
  token.Post("/drive_groups", {NotBuilt("CreateDgWin")});
  // As with physical drives, only paths that name one group carry the resource check, here with
  // the drive-group checker.
  auto item = token.Group("/drive_groups/:uuid", {ResourceCheckHandle(h.dgCheck)});
  item.Get("", {Bind(h.dgs, &DriveGroupHandler::GetDgWin)});
  item.Delete("", {NotBuilt("DeleteDg")});
  item.Get("/physical_drives", {Bind(h.dgs, &DriveGroupHandler::GetPdListOfDg)});
  item.Get("/virtual_drives", {Bind(h.dgs, &DriveGroupHandler::GetVdListOfDg)});
  item.Post("/locate", {Bind(h.dgs, &DriveGroupHandler::LocateDg)});
  item.Delete("/locate", {Bind(h.dgs, &DriveGroupHandler::UnlocateDg)});
  item.Put("/rebuild_speed", {Bind(h.dgs, &DriveGroupHandler::SetDgRebuildSpeed)});
  item.Put("/rescue_mode", {Bind(h.dgs, &DriveGroupHandler::SetDgRescueMode)});
}

void RegisterVirtualDrives(const httpserver::RouteGroup& token, const RunHandlers& h) {
  using raid::VirtualDriveHandler;
  token.Get("/virtual_drives", {Bind(h.vds, &VirtualDriveHandler::GetVdList)});
  token.Post("/virtual_drives", {NotBuilt("CreateVd")});
  auto item = token.Group("/virtual_drives/:uuid", {ResourceCheckHandle(h.vdCheck)});
  item.Get("", {Bind(h.vds, &VirtualDriveHandler::GetVd)});
  item.Delete("", {NotBuilt("DeleteVd")});
}

void RegisterConsistencyCheck(const httpserver::RouteGroup& token) {
  // The whole consistency-check family answers with the NotBuilt error, reads included.
  token.Get("/consistency_check/tasks", {NotBuilt("GetCcTaskWin")});
  token.Post("/consistency_check/tasks", {NotBuilt("StartCcManualTask")});
  token.Delete("/consistency_check/tasks", {NotBuilt("StopCcCurrentTask")});
  token.Get("/consistency_check/config", {NotBuilt("GetCcSetting")});
  token.Put("/consistency_check/config/schedule", {NotBuilt("SetCcConfigSchedule")});
  token.Put("/consistency_check/config/policy", {NotBuilt("SetCcConfigPolicy")});
  token.Put("/consistency_check/config/excluded_dgs", {NotBuilt("SetCcConfigExcludedDgs")});
}

void RegisterEvents(const httpserver::RouteGroup& token, events::EventHandler* h) {
  using events::EventHandler;
  // Without an event handler `h` is null, and every event route falls back to NotBuilt under its
  // method's name. The test must precede Bind, which needs a real object.
  auto route = [h](void (EventHandler::*method)(HttpContext&), const char* name) {
    return h ? Bind(*h, method) : NotBuilt(name);
  };
  token.Get("/events", {route(&EventHandler::GetEventList, "GetEventList")});
  token.Delete("/events", {route(&EventHandler::DeleteEvents, "DeleteEvents")});
  token.Delete("/events/all", {route(&EventHandler::DeleteAllEvents, "DeleteAllEvents")});
  token.Get("/events/:uuid", {route(&EventHandler::GetEvent, "GetEvent")});
  token.Delete("/events/:uuid", {route(&EventHandler::DeleteEvent, "DeleteEvent")});
}

// A path segment that stays inside the folder: no parent or current folder, no separator of
// either kind and no drive or stream colon.
bool SafeSegment(const std::string& segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // The whole segment is searched, so "a\b" and "C:" are refused, while "a.b" and "..a" pass.
  return segment.find_first_of("/\\:") == std::string::npos;
}

// Picks the type from the end of the name, with case respected: "a.json" is JSON, but "a.JSON"
// falls through to the general binary type.
std::string ContentTypeOf(const std::string& name) {
  auto ends = [&name](std::string_view suffix) {
    // The length test comes first, because the subtraction would wrap around for a name shorter
    // than the suffix.
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".yaml") || ends(".yml")) return "application/yaml; charset=utf-8";
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// Deepest file path served, in segments below /swagger; RegisterSwagger adds one pattern per
// depth.
constexpr int kSwaggerDepth = 6;

// Joins the parameters p1 to p<depth> to the folder, testing each before it is added. With depth
// 2, /swagger/css/a.css becomes css\a.css below the folder, and the last segment, a.css, decides
// the content type. `depth` must match the pattern the handler is registered for.
httpserver::Handler SwaggerFile(std::string folder, int depth) {
  return [folder = std::move(folder), depth](HttpContext& ctx) {
    std::string path = folder;
    std::string name;
    for (int i = 1; i <= depth; ++i) {
      name = ctx.Param("p" + std::to_string(i));
      if (!SafeSegment(name)) {
        return ctx.Respond(404, "text/plain; charset=utf-8", "404 page not found");
      }
      path += "\\" + name;
    }
    // Despite its name the reader is used for files of every type here. A read error gets the same
    // 404 as a refused segment.
    auto [content, err] = httpserver::ReadPemFile(path);
    if (err) return ctx.Respond(404, "text/plain; charset=utf-8", "404 page not found");
    if (ctx.Method() == "HEAD") {
      ctx.Respond(200, ContentTypeOf(name), "");
      // The body given for HEAD is empty, so the length of the real content is set by hand.
      ctx.SetHeader("Content-Length", std::to_string(content.size()));
      return;
    }
    ctx.Respond(200, ContentTypeOf(name), std::move(content));
  };
}

}  // namespace

// The message is built once, at registration, and ends with the handler's name, so the answer
// tells which operation was asked for. The caller gets an internal error instead of an unknown
// route.
httpserver::Handler NotBuilt(const std::string& handler) {
  return [message = "this route is not available in this build: " + handler](HttpContext& ctx) {
    extcommon::ReturnInternalError(ctx, message);
  };
}

void RegisterSwagger(httpserver::Router& router, const std::string& folder) {
  std::string pattern = "/swagger";
  // The pattern grows by one parameter per round: /swagger/:p1, then /swagger/:p1/:p2, up to six.
  // Neither /swagger alone nor a seventh segment gets a pattern here.
  for (int depth = 1; depth <= kSwaggerDepth; ++depth) {
    pattern += "/:p" + std::to_string(depth);
    router.Handle("GET", pattern, {SwaggerFile(folder, depth)});
    router.Handle("HEAD", pattern, {SwaggerFile(folder, depth)});
  }
}

void RegisterRoutes(httpserver::Router& router, const RunHandlers& h) {
  // These routes need no token, since a caller has to set up authentication and obtain a token
  // before it can send one.
  auto api = router.Group("/api/v1", {CheckServerHandle(h.engine)});
  api.Get("/ping", {Ping});
  api.Get("/version", {Bind(h.common, &extcommon::CommonHandler::GetVersion)});
  api.Post("/setup/authentication",
           {Bind(h.common, &extcommon::CommonHandler::SetupAuthentication)});
  api.Post("/token", {Bind(h.common, &extcommon::CommonHandler::GenToken)});

  // The empty prefix adds the token check without changing the path. Hence POST /api/v1/token
  // works without a token, while DELETE on the same path requires one.
  auto token = api.Group("", {JWTAuthHandle(h.auth)});
  token.Delete("/token", {Bind(h.common, &extcommon::CommonHandler::DeleteToken)});
  RegisterNvmeDevices(token, h.nds);
  RegisterPhysicalDrives(token, h);
  RegisterDriveGroups(token, h);
  RegisterVirtualDrives(token, h);
  RegisterConsistencyCheck(token);
  RegisterEvents(token, h.events);
}

}  // namespace tolvamgr::api::external
