// The behaviour a browser sees, over HTTPS to a loopback listener wired as the web API server
// wires these parts: the common routes, the token-and-role check on a protected group, and
// the websocket. Real configuration file, database, accounts and tokens; the engine's status
// and the host clock are stand-ins behind the handlers' small interfaces.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "mgr/api/common/auth/jws.h"
#include "mgr/api/common/auth/session_auth.h"
#include "mgr/api/common/httpserver/https_server.h"
#include "mgr/api/common/testing/https_test_client.h"
#include "mgr/api/common/testing/test_certificate.h"
#include "mgr/api/web/common/auth_middleware.h"
#include "mgr/api/web/common/common_handler.h"
#include "mgr/api/web/common/parse_resource.h"
#include "mgr/api/web/common/request_helpers.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::webcommon {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using Json = nlohmann::ordered_json;

using namespace ::tolvamgr::testing;  // the manager's file paths
// The plain form, which the tests send in requests. The configuration gets the output of
// EncryptPassword for it instead.
constexpr char kHostToken[] = "host-token-1234";

// Active by default. A test can flip the flag while the listener runs, because the handler asks
// through the interface.
struct EngineUp : EngineStatus {
  bool active = true;
  bool IsActive() override { return active; }
};
// Reports a successful query with its one flag set. That flag shows up as host_need_reboot in the
// status answer while the engine is active.
struct ServiceStatusStandIn : ServiceStatusSource {
  ::tolvamgr::common::Result<HostServiceStatus> GetStatus(const services::Context&) override {
    return {HostServiceStatus{true}, {}};
  }
};
// A fixed time and zone let the time route's body be compared as exact text.
struct HostClockStandIn : LocalTimeSource {
  LocalTime GetLocalTime() override { return {1766100000, "CET"}; }
};

// One run of the listener: its own session authenticator, router and server, as each start
// of the web API server builds them.
struct ListenerRun {
  std::unique_ptr<auth::SessionAuth> session;
  std::unique_ptr<CommonHandler> handler;
  std::unique_ptr<httpserver::HttpsServer> server;
};

// Builds a whole manager around a simulated machine for each test. The hub is the exception: it is
// one object for the process, so its state can outlast a test, and tests should compare against a
// starting value.
class WebScenarioTest : public ::testing::Test {
 protected:
  // The order matters. The database is initialised before the roles are loaded from it, the
  // configuration exists before the user manager that refers to it, and Start comes after Users
  // because it dereferences users_. The host token is left unbound, so tests that need a login
  // call BindHostToken first.
  WebScenarioTest() : db_(kConfDir, kDbPath) {
    log::New(kLogPath, log::OptNoStderr);
    log::FileLogLvl.SetLevel(log::DebugLevel);
    db_.init();
    rbac_.init(db_);
    conf_ = std::make_unique<mgrconfig::MGRConfig>(kConfPath, kLockPath);
    secret_ = auth::LoadOrCreateTokenSecret(auth::TokenSecretPath()).value;
    Users({});
    admin_ = users_->AddUser("ada", "adapass12", "Ada", "", ::tolvamgr::common::UR_ADMIN).value.ID;
    guest_ = users_->AddUser("gus", "guspass12", "Gus", "", ::tolvamgr::common::UR_GUEST).value.ID;
    Start();
    hub_ = wsocket::WsConnHub::Get();
    notifier::Global().Listen(hub_, {::tolvamgr::common::NT_ALL});
    hubLoop_ = std::thread([this] { hub_->Sync(); });
  }
  // Stop has to come before join, since Sync loops until it is told to stop. The thread must be
  // joined before its member is destroyed, or the program terminates. Sync resets the stop signal
  // as it returns, so the next test can run the same hub again.
  ~WebScenarioTest() override {
    hub_->Stop();
    hubLoop_.join();
    if (run_.server) run_.server->Shutdown(1s);
  }

  // Replaces the user manager. A running handler keeps a reference to the old one, so call Start
  // before sending another request.
  void Users(user::ReservedAccount reserved) {
    users_ = std::make_unique<user::UserManager>(*conf_, std::move(reserved));
  }

  // A new run of the listener, after the old one stopped.
  void Start() {
    // The server is stopped before the rest of the run is dropped. The reset below frees the
    // session first, then the handler, then the server, so no request may still be running at that
    // point.
    if (run_.server) {
      ASSERT_FALSE(run_.server->Shutdown(1s));
    }
    run_ = ListenerRun{};
    // The lambdas read conf_ and users_ at each call, not at construction. The secret is the same
    // for every run, so a new run differs from the old one in its session object and not in its
    // signing secret.
    run_.session = std::make_unique<auth::SessionAuth>(
        [this] { return conf_->GetUUID(); }, [this](uint64_t id) { return users_->GetUser(id); },
        secret_);
    run_.handler = std::make_unique<CommonHandler>(*conf_, engine_, *users_, rbac_, *run_.session,
                                                   serviceStatus_, hostClock_);
    CommonHandler* h = run_.handler.get();
    // Turns a member function into a route callback. It captures the bare handler pointer, so the
    // handler in run_ has to live as long as the server that owns the router.
    auto bind = [h](void (CommonHandler::*m)(HttpContext&)) {
      return [h, m](HttpContext& c) { (h->*m)(c); };
    };
    httpserver::Router router;
    // This group has no token middleware. Its routes must be reachable without an access token, or
    // do their own checking, as the socket route does with the session it is given.
    auto plain = router.Group("/api/v1");
    plain.Post("/logout", {bind(&CommonHandler::Logout)});
    plain.Put("/token", {bind(&CommonHandler::RefreshTokenHandler)});
    plain.Get("/status", {bind(&CommonHandler::GetStatusInfo)});
    plain.Get("/time", {bind(&CommonHandler::GetTime)});
    plain.Delete("/users/:id/token", {bind(&CommonHandler::DeleteUserToken)});
    plain.Post("/login", {bind(&CommonHandler::Login)});
    plain.Post("/login/perpetual", {bind(&CommonHandler::LoginPerpetual)});
    plain.Get("/socket", {SocketHandler(*run_.session, wsocket::WsConnHub::Get())});
    // These routes declare what the web resource map gives their paths.
    auto declared = [](std::string_view method, std::string_view pattern) {
      // The arguments swap places: the middleware passes the method first, while parseResource
      // takes the pattern first. Both are text, so the compiler would not notice a mix-up.
      return parseResource(pattern, method);
    };
    auto guarded = router.Group("/api/v1", {AuthMiddleware(*run_.session, rbac_, declared)});
    // The guarded routes do nothing but answer with the empty success body. Seeing kNoContent
    // therefore proves that a request got past the middleware.
    auto served = [](HttpContext& c) { respond::NoContent(c); };
    guarded.Get("/raid/dgs", {served});
    guarded.Post("/raid/dgs/create", {served});
    guarded.Get("/unmapped/thing", {served});

    httpserver::ServerOptions options;
    // The listener is bound to loopback. Clients ask the running server for its port instead of
    // assuming a number.
    options.address = "127.0.0.1";
    options.cert_pem = Cert().cert_pem;
    options.key_pem = Cert().key_pem;
    run_.server = std::make_unique<httpserver::HttpsServer>(options, std::move(router));
    ASSERT_FALSE(run_.server->Start());
  }

  // Made once and shared by all tests in the process. The server presents it, and the clients are
  // given the same certificate to check against.
  static const testing::TestCertificate& Cert() {
    static const testing::TestCertificate cert = testing::MakeTestCertificate();
    return cert;
  }
  // Each call makes a new client with the current port, so requests after a restart reach the new
  // run.
  testing::HttpsTestClient Client() {
    return testing::HttpsTestClient(run_.server->Port(), Cert().cert_pem, 10s);
  }
  // Until both steps are done, login answers 403 even for a correct password.
  void BindHostToken() {
    ASSERT_FALSE(conf_->SetHostToken(::tolvamgr::common::EncryptPassword(kHostToken)));
    ASSERT_FALSE(conf_->SetHostTokenBind());
  }
  HttpAnswer Login(const std::string& account, const std::string& password) {
    return Client().Post("/api/v1/login", {{"account", account}, {"password", password}});
  }
  // This is a full login, so it also ends the token the same user got before. Tests that need an
  // earlier token must use it before calling this again.
  std::string AccessOf(const std::string& account, const std::string& password) {
    HttpAnswer answer = Login(account, password);
    EXPECT_EQ(answer.Json()["code"], 0) << answer.body;
    return answer.Json()["data"]["access_token"];
  }
  // Reads the log from the simulated drive. A file that cannot be opened gives empty text, so a
  // check that something is absent needs a check beside it that something else is present.
  std::string LogText() {
    std::ifstream in(t_.machine().drive_c() / "Program Files" / "Quorvex Management Console" /
                     "logs" / "tolvamgr.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static testing::Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
  // Uses the server's own builder, so comparisons with it check the code and the message but not
  // the JSON layout. The layout is pinned by literals such as kNoContent.
  static std::string Envelope(int code, const std::string& message) {
    return respond::ErrorAnswer(code, message).body;
  }
  static constexpr char kNoContent[] = R"({"code":0,"data":null,"metadata":null})";
  // The quotes belong to the body: a refused token is answered with a bare JSON string and HTTP
  // 401, not with the usual envelope.
  static constexpr char kRefused[] = R"("token is invalided or expired")";

  // Declared first, so the simulated machine exists before the members that use the manager's
  // paths and is destroyed after them.
  sim::TestMachine t_;
  db::DB db_;
  user::RBACManager rbac_;
  std::unique_ptr<mgrconfig::MGRConfig> conf_;
  std::unique_ptr<user::UserManager> users_;
  std::string secret_;
  uint64_t admin_ = 0;
  uint64_t guest_ = 0;
  EngineUp engine_;
  ServiceStatusStandIn serviceStatus_;
  HostClockStandIn hostClock_;
  ListenerRun run_;
  std::shared_ptr<wsocket::WsConnHub> hub_;
  std::thread hubLoop_;
};

// Failures at this level keep HTTP status 200 and carry their code in the body. The first login
// uses the right password, so the missing host token is the sole reason for its 403.
TEST_F(WebScenarioTest, LoginAnswers) {
  HttpAnswer unbound = Login("ada", "adapass12");
  EXPECT_EQ(unbound.status, 200);
  EXPECT_EQ(unbound.headers["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(unbound.body, Envelope(403, "you should setup host token first"));

  BindHostToken();
  EXPECT_EQ(Login("nobody", "whatever1").body, Envelope(302, ""));
  EXPECT_EQ(Login("ada", "wrongpass1").body, Envelope(304, "password invalid"));
  EXPECT_EQ(Client().Post("/api/v1/login", {{"account", "ada"}}).body,
            Envelope(201,
                     "Key: 'LoginRequest.Password' Error:Field validation for 'Password' failed "
                     "on the 'required' tag"));

  // Both routes must answer alike, including the lifespan of 3600 seconds.
  for (const char* route : {"/api/v1/login", "/api/v1/login/perpetual"}) {
    HttpAnswer good = Client().Post(route, {{"account", "gus"}, {"password", "guspass12"}});
    Json body = good.Json();
    EXPECT_EQ(body["code"], 0) << route;
    Json data = body["data"];
    EXPECT_EQ(data["expired_time"], 3600);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The server read its clock a little before the test does, so the expiry may differ by up to
    // five seconds.
    EXPECT_NEAR(data["expired_timestamp"].get<double>(), static_cast<double>(now + 3600), 5);
    EXPECT_FALSE(data["access_token"].get<std::string>().empty());
    EXPECT_FALSE(data["refresh_token"].get<std::string>().empty());
    EXPECT_EQ(data["user"]["id"], std::to_string(guest_));
    EXPECT_EQ(data["user"]["role"], "guest");
    Json permissions = data["user"]["permissions"];
    // One permission that must be there and one that must not show that the list belongs to the
    // guest role.
    EXPECT_NE(std::find(permissions.begin(), permissions.end(), "pd-get"), permissions.end());
    EXPECT_EQ(std::find(permissions.begin(), permissions.end(), "pd-update"), permissions.end());
    EXPECT_EQ(body["metadata"], nullptr);
  }
}

// Bad tokens and missing rights are answered differently: the first with HTTP 401, the second with
// HTTP 200 and code 202 in the envelope.
TEST_F(WebScenarioTest, TheTokenAndRoleCheck) {
  BindHostToken();
  std::string guest = AccessOf("gus", "guspass12");
  std::string admin = AccessOf("ada", "adapass12");
  // The header cases show that the scheme is matched exactly: "Bearer", one blank, then the token.
  // Both malformed headers carry a valid guest token, so the format alone causes the refusal.
  struct Case {
    std::string name, method, path;
    testing::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"no token", "GET", "/api/v1/raid/dgs", {}, 401, kRefused},
      {"garbled token", "GET", "/api/v1/raid/dgs", Bearer("abc.def.ghi"), 401, kRefused},
      {"lower-case bearer",
       "GET",
       "/api/v1/raid/dgs",
       {{"Authorization", "bearer " + guest}},
       401,
       kRefused},
      {"two blanks",
       "GET",
       "/api/v1/raid/dgs",
       {{"Authorization", "Bearer  " + guest}},
       401,
       kRefused},
      {"outside the map", "GET", "/api/v1/unmapped/thing", Bearer(guest), 200,
       Envelope(200, "the resource cannot be identified, please check.")},
      {"guest reads", "GET", "/api/v1/raid/dgs", Bearer(guest), 200, kNoContent},
      {"guest writes", "POST", "/api/v1/raid/dgs/create", Bearer(guest), 200,
       Envelope(202, "access denied")},
      {"admin writes", "POST", "/api/v1/raid/dgs/create", Bearer(admin), 200, kNoContent},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = Client().Do(c.method, c.path, "", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  // A second login of the same user ends the first token.
  AccessOf("gus", "guspass12");
  EXPECT_EQ(Client().Get("/api/v1/raid/dgs", Bearer(guest)).status, 401);
}

// Walks through three ways a session ends. Each is confirmed by the same protected route turning
// from kNoContent to 401.
TEST_F(WebScenarioTest, SessionsEndByLogoutByHostTokenAndByANewRun) {
  BindHostToken();
  std::string guest = AccessOf("gus", "guspass12");
  EXPECT_EQ(Client().Post("/api/v1/logout", Json::object()).body, kNoContent)
      << "without a token logout still succeeds";
  EXPECT_EQ(Client().Get("/api/v1/raid/dgs", Bearer(guest)).body, kNoContent);
  EXPECT_EQ(Client().Post("/api/v1/logout", Json::object(), Bearer(guest)).body, kNoContent);
  EXPECT_EQ(Client().Get("/api/v1/raid/dgs", Bearer(guest)).status, 401);

  // Without the right host token every id answers alike.
  std::string admin = AccessOf("ada", "adapass12");
  // Three ids with two bodies give six requests: an existing user, an unknown one and a text that
  // is no number, each with a wrong and a missing host token. Equal answers mean the reply does
  // not reveal which ids exist.
  for (std::string id : {std::to_string(admin_), std::string("999"), std::string("abc")}) {
    for (Json body : {Json{{"host_token", "wrong"}}, Json::object()}) {
      EXPECT_EQ(Client().Do("DELETE", "/api/v1/users/" + id + "/token", body.dump()).body,
                Envelope(401, "wrong host token"))
          << id << " " << body.dump();
    }
  }
  // The refused deletions must have left the admin's session alone.
  EXPECT_EQ(Client().Get("/api/v1/raid/dgs", Bearer(admin)).body, kNoContent);
  // With the right host token the id is examined: text that does not parse gives 201, an unknown
  // id gives 302, and a known one ends the session.
  Json right = {{"host_token", kHostToken}};
  EXPECT_EQ(Client().Do("DELETE", "/api/v1/users/abc/token", right.dump()).body,
            Envelope(201, "failed to parse string: abc"));
  EXPECT_EQ(Client().Do("DELETE", "/api/v1/users/999/token", right.dump()).body,
            Envelope(302, "user not found"));
  EXPECT_EQ(Client()
                .Do("DELETE", "/api/v1/users/" + std::to_string(admin_) + "/token", right.dump())
                .body,
            kNoContent);
  EXPECT_EQ(Client().Get("/api/v1/raid/dgs", Bearer(admin)).status, 401);

  std::string again = AccessOf("ada", "adapass12");
  // Configuration, secret and account stay as they were. Only the listener's own parts are new, so
  // the refusal comes from the session state that was dropped.
  Start();
  EXPECT_EQ(Client().Get("/api/v1/raid/dgs", Bearer(again)).status, 401)
      << "a new run of the listener accepts no token of the old";
}

TEST_F(WebScenarioTest, ATokenSignedWithoutTheInstallationSecretIsRefused) {
  BindHostToken();
  // The admin logs in first so that the refusal below cannot be put down to the user having no
  // session.
  AccessOf("ada", "adapass12");
  // What anyone who knows the fixed prefix and the public uuid could sign.
  std::string key = std::string(auth::KeyPrefix(auth::TokenKind::kAccess)) + conf_->GetUUID();
  std::string forged = auth::SignNewToken(admin_, std::chrono::system_clock::now(), key).value;
  HttpAnswer answer = Client().Get("/api/v1/raid/dgs", Bearer(forged));
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, kRefused);
}

// The account can log in once a hash is configured, yet its token does not open the guarded
// routes. An empty password is stopped by the required-field check before any password is
// compared.
TEST_F(WebScenarioTest, TheReservedAccountLogsInOnlyWithAConfiguredHashAndItsTokenIsRefused) {
  BindHostToken();
  EXPECT_EQ(Login("root", "").body, Envelope(201,
                                             "Key: 'LoginRequest.Password' Error:Field validation "
                                             "for 'Password' failed on the 'required' tag"));
  EXPECT_EQ(Login("root", "rootpass1").body, Envelope(304, "password invalid"));

  // The running handler still refers to the replaced user manager, so Start follows at once,
  // before the next request.
  Users({::tolvamgr::common::EncryptPassword("rootpass1"), ""});
  Start();
  HttpAnswer answer = Login("root", "rootpass1");
  ASSERT_EQ(answer.Json()["code"], 0) << answer.body;
  EXPECT_EQ(answer.Json()["data"]["user"]["id"], "0");
  std::string token = answer.Json()["data"]["access_token"];
  EXPECT_EQ(Client().Get("/api/v1/raid/dgs", Bearer(token)).body, kRefused);
}

TEST_F(WebScenarioTest, RefreshStatusAndTime) {
  BindHostToken();
  HttpAnswer login = Login("gus", "guspass12");
  std::string refresh = login.Json()["data"]["refresh_token"];
  std::string access = login.Json()["data"]["access_token"];
  // An access token sent as a refresh token fails on its signature, because the signing key
  // depends on the kind of token.
  EXPECT_EQ(Client().Do("PUT", "/api/v1/token", Json{{"refresh_token", access}}.dump()).body,
            Envelope(301, "signature is invalid"));
  EXPECT_EQ(Client().Do("PUT", "/api/v1/token", "{}").body,
            Envelope(201,
                     "Key: 'RefreshRequest.RefreshToken' Error:Field validation for "
                     "'RefreshToken' failed on the 'required' tag"));
  Json renewed =
      Client().Do("PUT", "/api/v1/token", Json{{"refresh_token", refresh}}.dump()).Json();
  ASSERT_EQ(renewed["code"], 0);
  // The renewed token works and the one from the login stops working, so a refresh replaces the
  // access token instead of adding a second one.
  EXPECT_EQ(Client().Get("/api/v1/raid/dgs", Bearer(renewed["data"]["access_token"])).body,
            kNoContent);
  EXPECT_EQ(Client().Get("/api/v1/raid/dgs", Bearer(access)).status, 401);

  EXPECT_EQ(Client().Get("/api/v1/status").body,
            R"({"code":0,"data":{"is_active":true,"host_need_reboot":true,)"
            R"("host_token_bind":true,"is_setup":false,"notification_enabled":false},)"
            R"("metadata":null})");
  engine_.active = false;
  EXPECT_EQ(Client().Get("/api/v1/status").body,
            R"({"code":0,"data":{"is_active":false,"host_need_reboot":false,)"
            R"("host_token_bind":false,"is_setup":false,"notification_enabled":false},)"
            R"("metadata":null})");
  EXPECT_EQ(Client().Get("/api/v1/time").body,
            R"({"code":0,"data":{"time":1766100000,"zone":"CET"},"metadata":null})");
}

TEST_F(WebScenarioTest, TheWebsocketAdmitsOnlyASessionFromThisServersOrigin) {
  BindHostToken();
  std::string token = AccessOf("gus", "guspass12");
  uint16_t port = run_.server->Port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  // The hub is shared by the process, so the test compares with this starting count and not with
  // zero.
  size_t peers = hub_->PeerCount();

  // The foreign-origin case carries a valid token, so its 403 can only come from the origin check.
  // The token cases send no origin and end in 401.
  struct Refusal {
    std::string name, target;
    testing::Headers headers;
    int status;
  } refusals[] = {
      {"no token", "/api/v1/socket", {}, 401},
      {"garbled token", "/api/v1/socket?token=abc", {}, 401},
      {"foreign origin",
       "/api/v1/socket?token=" + token,
       {{"Origin", "https://evil.example"}},
       403},
  };
  for (const Refusal& r : refusals) {
    HttpAnswer refused;
    auto ws = testing::WsTestClient::Connect(port, Cert().cert_pem, r.target, r.headers, &refused);
    EXPECT_EQ(ws, nullptr) << r.name;
    EXPECT_EQ(refused.status, r.status) << r.name;
  }
  EXPECT_EQ(hub_->PeerCount(), peers) << "no refused connection became a peer";

  auto ws = testing::WsTestClient::Connect(port, Cert().cert_pem, "/api/v1/socket?token=" + token,
                                           {{"Origin", "https://" + host}}, nullptr);
  ASSERT_NE(ws, nullptr);
  // The client may see the connection open before the hub has added the peer. Waiting up to 100
  // times 10 ms, one second in all, keeps the notification from being broadcast too early and
  // missed.
  for (int i = 0; i < 100 && hub_->PeerCount() == peers; ++i) std::this_thread::sleep_for(10ms);
  notifier::Global().NotifyResourceChanged(::tolvamgr::common::TOLVA_VD);
  EXPECT_EQ(ws->Read(5s), R"({"type":"resource_changed","data":"vd"})");
  // The name is given in lower case and arrives in upper case. Params are an empty object, not
  // null.
  NotifyTaskSubmitted("task_submitted.delete_drive_groups");
  EXPECT_EQ(ws->Read(5s), R"({"type":"event","data":{"name":"TASK_SUBMITTED.DELETE_DRIVE_GROUPS",)"
                          R"("params":{},"severity":"info"}})");
  std::string log = LogText();
  // Finding the refusal line proves that the log was really read, which gives the token check
  // after it its meaning.
  EXPECT_NE(log.find("[API] websocket refused"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos) << "tokens are never logged";
}

}  // namespace
}  // namespace tolvamgr::api::web::webcommon
