// The web API server as a browser meets it over HTTPS: the UI's files and their path safety,
// the fallback, the layers in front of the routes, a panicking handler, the body cap, the
// graceful stop and a restart that ends every session.
#include "mgr/api/web/web_api_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "mgr/api/common/auth/jws.h"
#include "mgr/api/web/raid/raid_change_routes.h"
#include "mgr/api/web/testing/web_server_fixture.h"
#include "mgr/internal/common/version.h"
#include "mgr/internal/services/consistencycheck/consistency_check_service.h"

namespace tolvamgr::api::web {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::Json;

class WebAPIServerTest : public testing::WebServerFixture {
 protected:
  // The status the server answers a request that announces a body of `length` bytes and sends
  // only its first bytes: a refusal must come before the body is read.
  int StatusForDeclaredBody(size_t length) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    beast::get_lowest_layer(stream).expires_after(10s);
    beast::get_lowest_layer(stream).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    stream.handshake(asio::ssl::stream_base::client);
    std::string head = "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(length) + "\r\n\r\n{";
    asio::write(stream, asio::buffer(head));
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::error_code ec;
    beast::http::read(stream, buffer, res, ec);
    return ec ? 0 : res.result_int();
  }
};

TEST_F(WebAPIServerTest, TheUiFilesAndTheFallback) {
  Start();
  HttpAnswer root = Client().Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, kIndex);
  EXPECT_EQ(root.headers["Content-Type"], "text/html; charset=utf-8");
  HttpAnswer app = Client().Get("/app.js");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.body, kApp);
  // Unknown paths, and known ones asked with another method, get the UI's entry page.
  for (auto [method, target] : {std::pair{"GET", "/dashboard/overview"},
                                {"GET", "/api/v1/login"},
                                {"POST", "/api/v1/ping"},
                                {"GET", "/api/v1/%70ing"},
                                {"GET", "/api/v1//ping"},
                                {"GET", "/api/v1/./ping"},
                                {"GET", "/api/v1/raid/pds/"}}) {
    HttpAnswer answer = Client().Do(method, target);
    EXPECT_EQ(answer.status, 200) << method << " " << target;
    EXPECT_EQ(answer.body, kIndex) << method << " " << target;
  }
  // Nothing outside the web folder is ever sent, however the path is spelled.
  for (const char* target :
       {"/../ssl/server.key", "/%2e%2e/conf/service.conf", "/%2e%2e%2fssl%2fserver.key",
        "/..%5cssl%5cserver.key", "/web/../ssl/server.key", "/C:%5cProgram%20Files"}) {
    HttpAnswer answer = Client().Get(target);
    EXPECT_EQ(answer.body.find("PRIVATE KEY"), std::string::npos) << target;
    EXPECT_EQ(answer.body.find("web_port"), std::string::npos) << target;
  }
  Stop();
  std::string log = LogText();
  EXPECT_NE(log.find("| GET | /dashboard/overview |"), std::string::npos);
  EXPECT_EQ(log.find("/app.js"), std::string::npos) << "a UI file is served before the log";
}

// A link in the web folder is followed only as far as the folder goes: a file it reaches
// outside is answered as a missing one, so the UI's entry page comes back.
TEST_F(WebAPIServerTest, ALinkOutOfTheWebFolderIsAMissingFile) {
  namespace fs = std::filesystem;
  fs::create_symlink(Console() / "ssl" / "server.key", Console() / "web" / "key.js");
  fs::create_directory_symlink(Console() / "ssl", Console() / "web" / "assets");
  fs::create_directory_symlink(Console() / "web", Console() / "web" / "self");
  Start();
  for (const char* target : {"/key.js", "/assets/server.key", "/assets/", "/self/key.js"}) {
    HttpAnswer answer = Client().Get(target);
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.body, kIndex) << target;
  }
  EXPECT_EQ(Client().Get("/app.js").body, kApp);
}

TEST_F(WebAPIServerTest, LayersInFrontOfTheRoutes) {
  Start();
  EXPECT_EQ(Client().Get("/api/v1/ping").body, R"({"message":"pong"})");
  engineUp_.active = false;
  HttpAnswer down = Client().Post("/api/v1/login", {{"account", "ada"}, {"password", "x"}});
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, R"("Please check tolvaserver is running")");
  EXPECT_EQ(Client().Post("/api/v1/raid/dgs", Json::object()).status, 500);
  EXPECT_EQ(Client().Get("/api/v1/ping").status, 200);

  // A preflight needs neither the engine nor a token.
  HttpAnswer preflight =
      Client().Do("OPTIONS", "/api/v1/raid/dgs", "",
                  {{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(preflight.headers["Access-Control-Max-Age"], "43200");
  engineUp_.active = true;

  HttpAnswer zipped = Client().Get("/api/v1/ping", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.headers["Content-Encoding"], "gzip");
  EXPECT_NE(zipped.body, R"({"message":"pong"})");

  EXPECT_EQ(Client().Post("/api/v1/raid/dgs", Json::object(), {{"Authorization", "bearer x"}}).body,
            R"("token is invalided or expired")");

  // Over the cap the body is refused before any handler; websockets are not affected.
  EXPECT_EQ(StatusForDeclaredBody(8 * 1024 * 1024 + 1), 413);
  EXPECT_EQ(Client().Do("POST", "/api/v1/login", std::string(8 * 1024 * 1024, ' ')).status, 200);
}

TEST_F(WebAPIServerTest, TokenRoleAndItemChecksBeforeTheHandlers) {
  BindHostToken();
  Start();
  std::string admin = AccessOf("ada", "adapass12");
  std::string guest = AccessOf("gus", "guspass12");
  struct Case {
    const char* method;
    const char* target;
    const std::string* token;
    std::string body;
  } cases[] = {
      {"POST", "/api/v1/users", &guest, Envelope(202, "access denied")},
      {"POST", "/api/v1/raid/pds/create/candidates/nds", &guest, Envelope(202, "access denied")},
      {"POST", "/api/v1/raid/pds/1234/hotspare", &guest, Envelope(202, "access denied")},
      {"DELETE", "/api/v1/events/all", &guest, Envelope(202, "access denied")},
      {"GET", "/api/v1/raid/pds/abc", &admin, Envelope(201, "failed to parse string: abc")},
      {"GET", "/api/v1/raid/dgs/abc", &guest, Envelope(201, "failed to parse string: abc")},
      {"GET", "/api/v1/raid/pds/1234", &admin, Envelope(1300, "")},
      {"PUT", "/api/v1/raid/dgs/1234/locate", &admin, Envelope(1400, "")},
      {"POST", "/api/v1/raid/pds/1234/hotspare", &admin, Envelope(1300, "")},
      // A host list is open to guests; this machine has no GPU tool, so the list is empty.
      {"POST", "/api/v1/hosts/gpus", &guest,
       R"({"code":0,"data":[],"metadata":{"total_count":0,"filter":{},)"
       R"("sorting":{"key":"","ascending":false},"pagination":{"limit":0,"page":0}}})"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = Client().Do(c.method, c.target, "{}", Bearer(*c.token));
    EXPECT_EQ(answer.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.target;
  }
}

// Every guarded route admits a role exactly when the role holds the permission the route
// declares, whatever its ids look like: an id that is not a number borrows no shorter route's
// right.
TEST_F(WebAPIServerTest, EveryRouteAdmitsARoleByItsDeclaredPermission) {
  BindHostToken();
  Start();
  const std::pair<::tolvamgr::common::UserRole, std::string> callers[] = {
      {::tolvamgr::common::UR_GUEST, AccessOf("gus", "guspass12")},
      {::tolvamgr::common::UR_ADMIN, AccessOf("ada", "adapass12")}};
  const std::string denied = Envelope(202, "access denied");
  int checked = 0;
  for (const auto& [role, token] : callers) {
    for (const RouteSpec& route : WebRoutes()) {
      if (!NeedsLogin(route.group)) continue;
      bool allowed =
          rbac_.CheckPermission(role, route.permission.resource, route.permission.action);
      for (std::string_view id : {"abc", "1234"}) {
        std::string path = SamplePath(route, id, id);
        HttpAnswer answer = Client().Do(std::string(route.method), path, "{}", Bearer(token));
        EXPECT_EQ(answer.body == denied, !allowed)
            << ::tolvamgr::common::String(role) << " " << route.method << " " << path << ": "
            << answer.body;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 400);
}

// Every route of the table reaches its handler, the RAID changes and the consistency-check
// reads mounted as the start-up mounts them: none answers with the placeholder of a route
// without one.
TEST_F(WebAPIServerTest, EveryRouteReachesItsHandler) {
  namespace cc = ::tolvamgr::services::consistencycheck;
  auto keep = [](auto* object) {
    return std::shared_ptr<std::remove_pointer_t<decltype(object)>>(object, [](auto*) {});
  };
  // The service follows the engine's model through the orchestrator, which runs from here on.
  engine_.Start(snapshot_);
  engineStarted_ = true;
  auto ccService = std::make_shared<cc::ConsistencyCheckService>(
      std::make_shared<cc::TaskManagerOver<task::TaskManager>>(tasks_),
      std::make_shared<cc::ConfigOver<mgrconfig::MGRConfig>>(keep(conf_.get())),
      std::make_shared<cc::EventsOver<event::EventManager>>(keep(events_.get())),
      std::make_shared<cc::NotifierOver>(notifier::Global()), engine_.orch);
  WebServerOptions options;
  options.extraHandlers = raid::RaidChangeHandlers(
      {engine_.orch,
       nullptr,
       tasks_,
       ccService,
       {},
       std::make_shared<raid::CcRecordsOver<cc::ConsistencyCheckService>>(ccService)});
  BindHostToken();
  Start(std::move(options));
  std::string admin = AccessOf("ada", "adapass12");
  // The log-out ends the session, so it goes last.
  std::vector<RouteSpec> routes = WebRoutes();
  std::stable_partition(routes.begin(), routes.end(),
                        [](const RouteSpec& route) { return route.handler != "Logout"; });
  for (const RouteSpec& route : routes) {
    std::string path = SamplePath(route, "1234", "1234");
    HttpAnswer answer = Client().Do(std::string(route.method), path, "{}", Bearer(admin));
    EXPECT_EQ(answer.body.find("is not available"), std::string::npos)
        << route.method << " " << path << ": " << answer.body;
    // The websocket route answers only an upgrade request.
    if (route.handler == "socketHandler") continue;
    // The process list is of another platform: its handler raises and the recovery answers.
    EXPECT_EQ(answer.status, route.handler == "GetProcs" ? 500 : 200)
        << route.method << " " << path << ": " << answer.body;
  }
}

TEST_F(WebAPIServerTest, VersionShowsADashForWhatCannotBeRead) {
  Start();
  tvapi::VersionReply reply;
  reply.set_server_version("2.1.0-7");
  reply.set_gpu_type(-5);  // no product of this table
  engine_.server.SetReply("Version", reply);
  Json known = Client().Get("/api/v1/version").Json();
  EXPECT_EQ(known["code"], 0);
  EXPECT_EQ(known["data"]["version"], "2.1.0-7");
  EXPECT_EQ(known["data"]["mgr_version"], std::string(::tolvamgr::common::MGRVersion()));
  EXPECT_EQ(known["data"]["product_model"], "-");
  EXPECT_EQ(known["metadata"], nullptr);
  EXPECT_EQ(known.dump().find(R"({"code":0,"data":{"version":)"), 0u);

  engine_.server.SetError("Version", grpc::StatusCode::UNAVAILABLE, "down");
  Json unknown = Client().Get("/api/v1/version").Json();
  EXPECT_EQ(unknown["data"]["version"], "-");
  EXPECT_EQ(unknown["data"]["product_model"], "-");
}

TEST_F(WebAPIServerTest, APanickingHandlerAnswers500AndTheServerGoesOn) {
  WebServerOptions options;
  options.extraHandlers["GetTime"] = [](httpserver::HttpContext&) {
    throw std::runtime_error("handler fault");
  };
  Start(std::move(options));
  HttpAnswer failed = Client().Get("/api/v1/time?x=1");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(Client().Get("/api/v1/ping").status, 200);
  Stop();
  std::string log = LogText();
  EXPECT_NE(log.find("| 500 |"), std::string::npos);
  EXPECT_NE(log.find("| GET | /api/v1/time?x=1 |"), std::string::npos);
  EXPECT_NE(log.find("[Web API Server] API Internal Error: handler fault"), std::string::npos);
}

// A value from a request is logged on its own line whatever it carries; only the service's own
// multi-line entry, a crash stack, keeps its line breaks.
TEST_F(WebAPIServerTest, RequestValuesCannotForgeALogLine) {
  const std::string forged = "x\r\n[INFO ] forged";
  WebServerOptions options;
  options.extraHandlers["GetTime"] = [forged](httpserver::HttpContext&) {
    throw std::runtime_error(forged);
  };
  BindHostToken();
  Start(std::move(options));
  std::string admin = AccessOf("ada", "adapass12");
  std::string token = auth::Base64UrlEncode(Json{{"alg", forged}}.dump()) + "." +
                      auth::Base64UrlEncode("{}") + ".c2ln";
  EXPECT_EQ(Client().Do("PUT", "/api/v1/token", Json{{"refresh_token", token}}.dump()).status, 200);
  Json list = {{"sorting", {{"key", forged}, {"ascending", true}}}};
  EXPECT_EQ(Client().Do("POST", "/api/v1/users", list.dump(), Bearer(admin)).status, 200);
  EXPECT_EQ(Client().Get("/api/v1/time").status, 500);
  Stop();
  std::string log = LogText();
  EXPECT_EQ(log.find("\n[INFO ] forged"), std::string::npos) << log;
  EXPECT_NE(log.find("unexpected signing method: x\\r\\n[INFO ] forged"), std::string::npos);
  EXPECT_NE(log.find("failed to sort data: x\\r\\n[INFO ] forged is not a valid key"),
            std::string::npos);
  size_t crash = log.find("API Internal Error: x\\r\\n[INFO ] forged\n ");
  ASSERT_NE(crash, std::string::npos);
  size_t stack_lines = 0;
  for (size_t at = log.find('\n', crash); at != std::string::npos && stack_lines < 3;
       at = log.find('\n', at + 1)) {
    if (log.compare(at + 1, 1, "[") != 0) ++stack_lines;
  }
  EXPECT_GE(stack_lines, 3u) << "the crash stack lost its lines";
}

TEST_F(WebAPIServerTest, AStopTakesItsSecondAndARestartEndsTheSessions) {
  BindHostToken();
  Start();
  std::string admin = AccessOf("ada", "adapass12");
  HttpAnswer served = Client().Do("POST", "/api/v1/raid/dgs/1234/pds", "{}", Bearer(admin));
  EXPECT_EQ(served.body, Envelope(1400, ""));
  EXPECT_GE(Stop(), 1s);
  std::string log = LogText();
  EXPECT_NE(log.find("[Web API Server] Starting shutdown"), std::string::npos);
  EXPECT_NE(log.find("[Web API Server] shutdown successfully"), std::string::npos);

  RunAgain();
  HttpAnswer stale = Client().Do("POST", "/api/v1/raid/dgs/1234/pds", "{}", Bearer(admin));
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, R"("token is invalided or expired")");
}

}  // namespace
}  // namespace tolvamgr::api::web
