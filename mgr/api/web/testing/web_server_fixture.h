// A web API server on a simulated machine for the scenarios: real configuration file,
// database, accounts, certificate and UI folder, the orchestrator over a fake engine on
// 127.0.0.1, and the server running as the service tree runs it, on a free loopback port.
// The engine's status and the host clock are stand-ins behind their small interfaces.
#ifndef TOLVA_MGR_API_WEB_TESTING_WEB_SERVER_FIXTURE_H_
#define TOLVA_MGR_API_WEB_TESTING_WEB_SERVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "mgr/api/common/testing/https_test_client.h"
#include "mgr/api/common/testing/test_certificate.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/web_api_server.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/host/windows_utilities.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/usecases/testing/engine_model.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::testing {

using api::testing::HttpAnswer;
using Json = nlohmann::ordered_json;

// Lets a scenario switch the engine's state while the server runs. The flag is atomic because the
// test writes it on its own thread and the server may read it on another.
struct EngineSwitch : webcommon::EngineStatus {
  std::atomic<bool> active{true};
  bool IsActive() override { return active.load(); }
};
// Answers the same status with no error at every call.
struct ServiceStatusStandIn : webcommon::ServiceStatusSource {
  ::tolvamgr::common::Result<webcommon::HostServiceStatus> GetStatus(
      const services::Context&) override {
    return {webcommon::HostServiceStatus{false}, {}};
  }
};
// A fixed time and zone, so that answers holding the host's time can be compared exactly.
struct HostClockStandIn : webcommon::LocalTimeSource {
  webcommon::LocalTime GetLocalTime() override { return {1766100000, "UTC"}; }
};

// Owns everything a server run needs. A test prepares accounts, settings or the snapshot, calls
// Start, talks through Client() and may call Stop and RunAgain to run the same server object
// again.
class WebServerFixture : public ::testing::Test {
 protected:
  static constexpr char kConsole[] = "C:\\Program Files\\Quorvex Management Console";
  static constexpr char kHostToken[] = "host-token-1234";

  // Builds the parts in the order of their needs: the log first, then the database, then the roles
  // stored over it, then the configuration that the user manager and mail settings are given. The
  // UI and certificate files are written last, before any server exists.
  WebServerFixture()
      : db_(std::string(kConsole) + "\\conf", std::string(kConsole) + "\\conf\\tolva_mgr.db") {
    log::New(std::string(kConsole) + "\\logs\\tolvamgr.log", log::OptNoStderr);
    log::FileLogLvl.SetLevel(log::InfoLevel);
    db_.init();
    rbac_.init(db_);
    conf_ = std::make_unique<mgrconfig::MGRConfig>(
        std::string(kConsole) + "\\conf\\tolva_mgr.conf",
        std::string(kConsole) + "\\conf\\tolva_mgr.conf.lock");
    users_ = std::make_unique<user::UserManager>(*conf_, user::ReservedAccount{});
    tasks_ = task::NewTaskManager(task::TaskManagerParams{});
    events_ = std::make_unique<event::EventManager>(db_, nullptr, nullptr, nullptr);
    mail_ = std::make_unique<notification::NotificationConf>(
        std::make_shared<notification::StoreSettings<mgrconfig::MGRConfig>>(*conf_));
    monitor_ = std::make_unique<mon::SystemMonitor>(nullptr, nullptr);
    // The ids are kept because routes and answers name an account by number, not by its login
    // name.
    admin_ = users_->AddUser("ada", "adapass12", "Ada", "", ::tolvamgr::common::UR_ADMIN).value.ID;
    guest_ = users_->AddUser("gus", "guspass12", "Gus", "", ::tolvamgr::common::UR_GUEST).value.ID;
    Write(Console() / "web" / "index.html", kIndex);
    Write(Console() / "web" / "app.js", kApp);
    Write(Console() / "ssl" / "server.crt", Cert().cert_pem);
    Write(Console() / "ssl" / "server.key", Cert().key_pem);
  }
  // A std::thread that is destroyed while joinable ends the process, and the runner uses server_,
  // so the run must be over before the members go.
  ~WebServerFixture() override { Stop(); }

  // Starts a run of a new server over the engine's snapshot (once) and waits until it answers.
  void Start(WebServerOptions options = {}) {
    // Later calls skip this, so changes made to snapshot_ after the first Start are not handed to
    // the engine again.
    if (!engineStarted_) {
      engine_.Start(snapshot_);
      engineStarted_ = true;
    }
    // Each Start takes a fresh port and writes it to the file. Client() uses the same port_, so
    // the file and the member must change together.
    port_ = FreePort();
    Write(Console() / "conf" / "service.conf",
          "[common]\nweb_addr = \"127.0.0.1\"\nweb_port = " + std::to_string(port_) + "\n");
    // The options count only on the first call; a later Start keeps the existing server and
    // ignores them.
    if (!server_) {
      server_ = NewServer(
          WebServerDeps{*conf_, *users_, rbac_, engineUp_, serviceStatus_, hostClock_, engine_.orch,
                        nullptr, hostUtils_, *tasks_, *events_, *mail_, *monitor_},
          std::move(options));
    }
    RunAgain();
  }
  // Another run of the same server object, as the service tree's guard starts it.
  void RunAgain() {
    // Needs the earlier run to be stopped: assigning to runner_ while it is still joinable would
    // end the process.
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { server_->Run(ctx); });
    // Up to 200 tries with 25 ms between them, so about 5 seconds of waiting plus the time of the
    // requests themselves.
    for (int i = 0; i < 200; ++i) {
      if (Client().Get("/api/v1/ping").status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // FAIL only leaves this function. The calling test goes on unless it checks HasFatalFailure().
    FAIL() << "the server did not come up";
  }
  // Ends the run; answers how long the stop took.
  std::chrono::steady_clock::duration Stop() {
    // May be called twice or without a run: the cancel function is cleared and the thread joined,
    // so a second call finds nothing to do. The destructor relies on this.
    auto began = std::chrono::steady_clock::now();
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
    return std::chrono::steady_clock::now() - began;
  }

  static uint16_t FreePort() {
    boost::asio::io_context io;
    // Port 0 asks the system to choose a free port. The acceptor closes on return, which frees the
    // port for the server.
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
  }
  static const api::testing::TestCertificate& Cert() {
    // Made once for the process, so the certificate written to the server's folder is the one that
    // Client() is given.
    static const api::testing::TestCertificate cert = api::testing::MakeTestCertificate();
    return cert;
  }
  api::testing::HttpsTestClient Client() {
    // A new client for each call, so it follows port_ after another Start.
    return api::testing::HttpsTestClient(port_, Cert().cert_pem, std::chrono::seconds(10));
  }
  std::filesystem::path Console() {
    // The same folder as kConsole, but as a path on the real disk behind the simulated C: drive.
    return machine_.machine().drive_c() / "Program Files" / "Quorvex Management Console";
  }
  static void Write(const std::filesystem::path& path, const std::string& text) {
    // Creates missing folders first, since a file stream does not. An existing file is replaced,
    // and binary mode keeps line ends as given.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Reads the whole log as it stands now; a log file that does not exist gives "".
  std::string LogText() {
    std::ifstream in(Console() / "logs" / "tolvamgr.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void BindHostToken() {
    // The configuration gets the encrypted form, while a test presents the plain kHostToken. An
    // Error converts to true on failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(conf_->SetHostToken(::tolvamgr::common::EncryptPassword(kHostToken)));
    ASSERT_FALSE(conf_->SetHostTokenBind());
  }
  std::string AccessOf(const std::string& account, const std::string& password) {
    HttpAnswer answer =
        Client().Post("/api/v1/login", {{"account", account}, {"password", password}});
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(answer.Json()["code"], 0) << answer.body;
    return answer.Json()["data"]["access_token"];
  }
  static api::testing::Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
  static std::string Envelope(int code, const std::string& message) {
    // Builds the expected body with the respond library's own error answer, so a test can compare
    // whole bodies.
    return respond::ErrorAnswer(code, message).body;
  }

  static constexpr char kIndex[] = "<html>tolva ui</html>";
  static constexpr char kApp[] = "console.log('ui');";

  // Must stay first: members are built in this order and destroyed in reverse, so the simulated
  // drive exists before the database is opened on it and outlasts everything that uses it.
  sim::TestMachine machine_;
  db::DB db_;
  user::RBACManager rbac_;
  std::unique_ptr<mgrconfig::MGRConfig> conf_;
  std::unique_ptr<user::UserManager> users_;
  uint64_t admin_ = 0;
  uint64_t guest_ = 0;
  EngineSwitch engineUp_;
  ServiceStatusStandIn serviceStatus_;
  HostClockStandIn hostClock_;
  host::WindowsUtilities hostUtils_;
  std::shared_ptr<task::TaskManager> tasks_;
  std::unique_ptr<event::EventManager> events_;
  std::unique_ptr<notification::NotificationConf> mail_;
  std::unique_ptr<mon::SystemMonitor> monitor_;
  tvapi::ManagedResourcesInfo snapshot_;
  usecases::testing::EngineModel engine_;
  bool engineStarted_ = false;
  // Declared after the parts handed to it, so this pointer is released before they are destroyed.
  std::shared_ptr<WebAPIServer> server_;
  uint16_t port_ = 0;
  // Empty when no run is active.
  services::CancelFunc cancel_;
  std::thread runner_;
};

}  // namespace tolvamgr::api::web::testing

#endif  // TOLVA_MGR_API_WEB_TESTING_WEB_SERVER_FIXTURE_H_
