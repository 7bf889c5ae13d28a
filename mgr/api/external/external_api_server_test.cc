// The external API as an outside system sees it: HTTPS to a loopback listener of a running
// ExternalAPIServer, over the real configuration file, accounts and tokens, the resource
// model fed by a fake engine over gRPC, and the simulated host's files.
#include "mgr/api/external/external_api_server.h"
#include "mgr/api/common/httpserver/beast_http_context.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mgr/api/common/auth/signing_keys.h"
#include "mgr/api/common/testing/https_test_client.h"
#include "mgr/api/common/testing/test_certificate.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/common/version.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/db/statement.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/task/result_event_recorder.h"
#include "mgr/internal/testing/manager_paths.h"
#include "mgr/internal/usecases/testing/engine_model.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::external {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using namespace ::tolvamgr::testing;  // the manager's file paths
// Sent in plain form by the requests, while BindHostToken stores it encrypted. Some request bodies
// below spell the value out again, so a change here must be made there too.
constexpr char kHostToken[] = "host-token-1234";
// Has to pass the format rule of the setup route, which refuses eight lower-case letters with 400.
// The literal is repeated in the bodies of the setup test.
constexpr char kPassword[] = "Abcdefg1";
// URLs and JSON carry uuids as decimal strings, so 0x500 shows up below as 1280 (5 * 256) and
// 0x503 as 1283.
constexpr uint64_t kGroup = 0x500;
// Idle in the snapshot despite its name; a test that needs it busy marks it so in the group store.
constexpr uint64_t kBusyGroup = 0x503;

// Stands in for the engine's liveness. The flag is atomic because the test thread writes it while
// the server's threads read it.
struct EngineSwitch : EngineStatus {
  std::atomic<bool> active{true};
  bool IsActive() override { return active.load(); }
};

// A port nothing listens on at the moment it is asked.
uint16_t FreePort() {
  // The address is zeroed, so the bind asks for port 0 and the kernel picks an unused one, which
  // getsockname then reads back. The socket is closed before returning so that the server can bind
  // the same number.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Group 0x500 (id 2) of drives 0x12 and 0x11 in that member order, in resync; group 0x503
// (id 3); free drive 0x13 on NUMA node -1, locating, a hot spare of group 0x503.
tvapi::ManagedResourcesInfo Snapshot() {
  tvapi::ManagedResourcesInfo info;
  // Both groups start from the same plain values here. The lines after the loop then change the
  // first one, so 0x503 keeps no members, no size and the optimal state.
  for (auto [uuid, id] : {std::pair<uint64_t, int>{kGroup, 2}, {kBusyGroup, 3}}) {
    auto* dg = info.add_dgs();
    dg->set_uuid(uuid);
    dg->set_dg_id(id);
    dg->set_state(tvapi::DGS_OPTIMAL);
    dg->set_mode(tvapi::DGM_RAID1);
  }
  // Index 0 is kGroup because the loop adds it first. Reordering the loop would put the resync
  // values on the other group.
  auto* dg = info.mutable_dgs(0);
  dg->set_state(tvapi::DGS_RESYNC);
  // Counted in blocks of 4096 bytes: 1000, 600 and 400 blocks are answered as sizes 4096000,
  // 2457600 and 1638400.
  dg->set_block_num(1000);
  dg->set_free_block_num(600);
  dg->set_used_block_num(400);
  // Position 1 of 4 is answered as a sync_progress of 0.25.
  dg->set_sync_cur_pos(1);
  dg->set_sync_end_pos(4);
  dg->set_estimate_time(90);
  // The higher uuid comes first on purpose: an answer of 18, 17 shows that the member order is
  // kept, where a sorted list would give 17, 18.
  dg->add_pd_uuids(0x12);
  dg->add_pd_uuids(0x11);
  // A dgUuid of 0 stands for a drive in no group and also decides the state: unconfigured good
  // without a group, online with one.
  auto drive = [&](uint64_t uuid, int id, uint64_t dgUuid, int dgId) {
    auto* pd = info.add_pds();
    pd->set_uuid(uuid);
    pd->set_pd_id(id);
    pd->set_dg_uuid(dgUuid);
    pd->set_dg_id(dgId);
    pd->set_state(dgUuid ? tvapi::PDS_ONLINE : tvapi::PDS_UNCONFIGURED_GOOD);
    pd->set_type(tvapi::PDT_NVME_PCI);
    // Sectors are 512 bytes here, unlike the groups' blocks: 2097152 * 512 gives the size
    // 1073741824 in the drive's answer.
    pd->set_sector_num(2097152);
    pd->set_dev_path("/dev/nvme" + std::to_string(id));
    pd->set_numa_node(0);
    return pd;
  };
  // Added in falling order, so the listing test can tell an ordered answer (17, 18, 19) from one
  // that repeats the engine's order.
  drive(0x13, 3, 0, -1);
  drive(0x12, 2, kGroup, 2);
  drive(0x11, 1, kGroup, 2);
  // Index 0 is drive 0x13, the first one added above. Other tests copy this same entry to make
  // further drives, so it has to stay first.
  auto* spare = info.mutable_pds(0);
  spare->set_numa_node(-1);
  spare->set_is_locating(true);
  spare->add_hotspares(kBusyGroup);
  // 0x71, 0x72 and 0x70 are 113, 114 and 112 in decimal. They are out of order here so that the
  // answered order 112, 113, 114 proves something. Neither state nor device path is set, which
  // reads back as "unknown" and an empty string.
  for (auto [uuid, id, dgUuid, dgId] :
       {std::tuple<uint64_t, int, uint64_t, int>{0x71, 1, kGroup, 2},
        {0x72, 0, kBusyGroup, 3},
        {0x70, 0, kGroup, 2}}) {
    auto* vd = info.add_vds();
    vd->set_uuid(uuid);
    vd->set_vd_id(id);
    vd->set_dg_uuid(dgUuid);
    vd->set_dg_id(dgId);
    // 256 blocks of 4096 bytes, answered as a size of 1048576.
    vd->set_block_num(256);
  }
  return info;
}

// Made on the first call and kept for the whole test program. The server's installed files and the
// client must come from the same pair, so both take it from here.
const testing::TestCertificate& Cert() {
  static const testing::TestCertificate cert = testing::MakeTestCertificate();
  return cert;
}

// Each test gets its own complete manager: simulated host, fake engine, database, a task manager
// on one thread and the server on another. Members are destroyed in reverse order of declaration,
// so the objects that hold references to the configuration, accounts and clock are declared after
// them.
class ExternalApiServerTest : public ::testing::Test {
 protected:
  ExternalApiServerTest() {
    log::New(kLogPath, log::OptNoStderr);
    // The configuration comes first because the user manager keeps working on it, and the server
    // is later given references to both.
    conf_ = std::make_unique<mgrconfig::MGRConfig>(kConfPath, kLockPath);
    users_ = std::make_unique<user::UserManager>(*conf_, user::ReservedAccount{});
    // A run of the server reads this file when it starts, so it must exist before Start. The port
    // is chosen once per test and stays in the file, so a restarted server listens on the same
    // one.
    WriteInstallFile("conf\\service.conf",
                     "[common]\nexternal_addr = \"127.0.0.1\"\n"
                     "external_port = " +
                         std::to_string(FreePort()) + "\n");
    // The configuration names no certificate, so the server falls back to the ssl folder below the
    // install folder. If either file could not be read, the run would end in a fatal log call.
    WriteInstallFile("ssl\\server.crt", Cert().cert_pem);
    WriteInstallFile("ssl\\server.key", Cert().key_pem);
    engine_.Start(Snapshot());
    database_.init();
    task::TaskManagerParams params;
    params.Notifier = notifier_.get();
    // Results of tasks are written to the database as events. The drive creation test reads such a
    // row back, so the database is initialised before this.
    params.EventRecorder = std::make_shared<task::ResultEventRecorder>(database_, *notifier_);
    taskMgr_ = task::NewTaskManager(std::move(params));
    auto [taskCtx, taskCancel] = services::Context::WithCancel(services::Context::Background());
    taskCancel_ = taskCancel;
    // Change requests wait for their task, so they would get no answer without this thread. The
    // context is copied into the lambda because taskCtx is a local of the constructor, and a
    // structured binding cannot be captured by its plain name in C++17.
    taskRunner_ = std::thread([this, ctx = taskCtx] { taskMgr_->Run(ctx); });
    // The initialisers go by position and must follow the field order of ServerDeps. The null is
    // the event store, which makes the event routes answer 500. The last entry reads ccSetting_
    // anew at each call, so a test can change the setting while the server runs.
    server_ = NewServer(ServerDeps{*conf_, *users_, status_, engine_.orch,
                                   std::make_shared<usecases::WindowsHostInfo>(),
                                   auth::LoadOrCreateTokenSecret(auth::TokenSecretPath()).value,
                                   nullptr, *taskMgr_, clock_, [this] { return ccSetting_; }});
    Start();
  }
  ~ExternalApiServerTest() override {
    // The server goes first, while the task manager still runs, so that a request waiting for its
    // task can end. Both threads must be joined before the members go, since destroying a joinable
    // std::thread terminates the program.
    Stop();
    taskCancel_();
    taskRunner_.join();
  }

  // A file below the install folder, `relative` in Windows form.
  void WriteInstallFile(std::string relative, const std::string& text) {
    // The simulated C: drive is the folder drive_c on a file system with forward slashes, so
    // ssl\server.crt becomes ssl/server.crt below the install folder there.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    fs::path path =
        machine_.folder() / "drive_c" / "Program Files" / "Quorvex Management Console" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Reads the whole log as it is now. A file that cannot be opened gives an empty text, which
  // makes the searches in the tests fail rather than crash.
  std::string LogText() {
    std::ifstream in(machine_.folder() / "drive_c" / "Program Files" /
                     "Quorvex Management Console" / "logs" / "tolvamgr.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs the server on its own thread and returns once it listens. It is a void function because
  // the fatal assertions of GoogleTest return without a value, which also keeps them out of the
  // constructor that calls it.
  void Start() {
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { server_->Run(ctx); });
    // The port turns non-zero only after the listener has started, so it serves as the ready
    // signal. The wait is at most 500 * 10 ms, about five seconds.
    for (int i = 0; i < 500 && server_->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(server_->Port(), 0);
    port_ = server_->Port();
  }
  // How long the stop took.
  std::chrono::steady_clock::duration Stop() {
    // May be called again after a stop, as the destructor does: the cancel function is cleared and
    // the thread checked before use, so a second call returns at once.
    auto start = std::chrono::steady_clock::now();
    if (cancel_) cancel_();
    // The join lasts until doRun has returned, including the sleep to its one-second deadline.
    // That is why the measured time is at least a second.
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
    return std::chrono::steady_clock::now() - start;
  }

  HttpAnswer Do(const std::string& method, const std::string& target, const std::string& body = "",
                const testing::Headers& headers = {}) {
    // A new client is built for each request, so nothing of an earlier exchange carries over, and
    // port_ is read afresh after a restart.
    return testing::HttpsTestClient(port_, Cert().cert_pem, 10s).Do(method, target, body, headers);
  }
  HttpAnswer WithToken(const std::string& method, const std::string& target,
                       const std::string& token, const std::string& body = "") {
    return Do(method, target, body, {{"Authorization", "Bearer " + token}});
  }
  // Makes `snapshot` the engine's and waits until the mirror holds it.
  void Refresh(const tvapi::ManagedResourcesInfo& snapshot) {
    // The reply is set before the refresh is asked for; in the other order the mirror could take
    // the old snapshot. All four kinds are named because a snapshot may change drives, groups,
    // virtual drives and checks alike.
    engine_.server.SetReply(usecases::testing::EngineModel::kSnapshot, snapshot);
    auto [waiter, err] = engine_.raw->NotifyAndWaitRefresh(
        {common::TOLVA_PD, common::TOLVA_DG, common::TOLVA_VD, common::TOLVA_CC});
    // A failed assertion leaves this function but not the test that called it, so the checks after
    // it would then run against the old mirror.
    ASSERT_TRUE(err.ok()) << err.Message();
    ASSERT_TRUE(waiter->Done()->WaitFor(10s));
  }
  // An Error converts to true when it is set, so ASSERT_FALSE means success here.
  void BindHostToken() { ASSERT_FALSE(conf_->SetHostToken(common::EncryptPassword(kHostToken))); }
  // Brings a fresh manager to a logged-in state: bind the host token, set the admin password with
  // it, then log in. Call it once per test, because a second setup is answered with code 402. It
  // uses EXPECT since a function that returns a value cannot hold fatal assertions.
  std::string SetUpAndToken() {
    BindHostToken();
    EXPECT_EQ(Do("POST", "/api/v1/setup/authentication",
                 Json{{"host_token", kHostToken}, {"password", kPassword}}.dump())
                  .body,
              R"({"code":0,"data":{}})");
    HttpAnswer answer = Do("POST", "/api/v1/token", Json{{"password", kPassword}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.Json()["data"]["token"].get<std::string>();
  }

  // Declared first so that the simulated file system is there before any other member uses a path,
  // and goes last.
  sim::TestMachine machine_;
  usecases::testing::EngineModel engine_;
  db::DB database_{kConfDir, kDbPath};
  std::unique_ptr<notifier::Notifier> notifier_ = notifier::NewNotifier();
  std::shared_ptr<task::TaskManager> taskMgr_;
  services::CancelFunc taskCancel_;
  std::thread taskRunner_;
  // Moves only when a test advances it, so token times and expiry can be checked to the second.
  auth::ManualClock clock_;
  // Written by the test between requests and handed out by the lambda given to the server.
  common::ConsistencyCheckSetting ccSetting_;
  EngineSwitch status_;
  // Built in the constructor body, after the log is open. The account manager is declared after it
  // and is therefore destroyed before it.
  std::unique_ptr<mgrconfig::MGRConfig> conf_;
  std::unique_ptr<user::UserManager> users_;
  std::shared_ptr<ExternalAPIServer> server_;
  services::CancelFunc cancel_;
  std::thread runner_;
  // The port noted by the last Start. It is not cleared by Stop, so requests made between the two
  // go to a closed port.
  uint16_t port_ = 0;
};

// One request with the answer it must get. Refusals that concern the resources or the login state
// often come as status 200 with a non-zero code in the body, so the status alone does not tell
// success.
struct Exchange {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;
};

// Compares the body as text, so the order of JSON members and the spacing count as part of the
// interface. EXPECT lets the rest of a table run after a mismatch, and the request is printed to
// tell the rows apart.
void Expect(const Exchange& e, const HttpAnswer& got) {
  EXPECT_EQ(got.status, e.status) << e.method << " " << e.target << " " << e.body;
  EXPECT_EQ(got.body, e.answer) << e.method << " " << e.target << " " << e.body;
}

TEST_F(ExternalApiServerTest, SetupAndTokenAnswerInTheirOrder) {
  BindHostToken();
  // The rows build on each other and must stay in this order. Until a password is set, a login
  // gets 403. A wrong host token gets 401 and changes nothing, as the repeated 403 shows. After
  // the successful setup, a further one gets 402 and a wrong password 304.
  const Exchange steps[] = {
      {"POST", "/api/v1/token", R"({"password":"Abcdefg1"})", 200, R"({"code":403,"data":{}})"},
      {"POST", "/api/v1/setup/authentication", "not json", 400,
       R"("invalid JSON in the request body")"},
      {"POST", "/api/v1/setup/authentication",
       R"({"host_token":"host-token-1234","password":"abcdefgh"})", 400,
       R"("format of password not valid")"},
      {"POST", "/api/v1/setup/authentication", R"({"host_token":"wrong","password":"Abcdefg1"})",
       200, R"({"code":401,"data":{}})"},
      {"POST", "/api/v1/token", R"({"password":"Abcdefg1"})", 200, R"({"code":403,"data":{}})"},
      {"POST", "/api/v1/setup/authentication",
       R"({"host_token":"host-token-1234","password":"Abcdefg1"})", 200, R"({"code":0,"data":{}})"},
      // Bound now: the flag is read before the body, so even a bad body gets 402.
      {"POST", "/api/v1/setup/authentication", "not json", 200, R"({"code":402,"data":{}})"},
      {"POST", "/api/v1/token", "{}", 400, R"("password is required")"},
      {"POST", "/api/v1/token", R"({"password":7})", 400, R"("password must be a string")"},
      {"POST", "/api/v1/token", R"({"password":"Wrong123"})", 200, R"({"code":304,"data":{}})"},
  };
  for (const Exchange& e : steps) Expect(e, Do(e.method, e.target, e.body));

  HttpAnswer first = Do("POST", "/api/v1/token", R"({"password":"Abcdefg1"})");
  ASSERT_EQ(first.status, 200);
  Json data = first.Json()["data"];
  // The manual clock starts at 1766100000 and has not moved, and a token lasts 86400 seconds,
  // which is 24 hours.
  EXPECT_EQ(data["expired_timestamp"].get<uint64_t>(), 1766100000u + 86400u);
  std::string token1 = data["token"];
  // The method is part of the match: rescue_mode takes PUT, as another test shows, so GET gets the
  // router's 404 even with a good token.
  EXPECT_EQ(WithToken("GET", "/api/v1/drive_groups/1280/rescue_mode", token1).status, 404);
  EXPECT_EQ(WithToken("DELETE", "/api/v1/token", "nonsense").status, 401);

  // The token is signed with the clock's time. Without this step both logins would happen in the
  // same second, and the tokens might not differ.
  clock_.Advance(1s);
  std::string token2 = Do("POST", "/api/v1/token", R"({"password":"Abcdefg1"})")
                           .Json()["data"]["token"]
                           .get<std::string>();
  EXPECT_NE(token1, token2);
  // There is one admin token at a time: the second login has replaced the first token, although
  // that one is just a second old.
  Expect({"DELETE", "/api/v1/token", "", 401, R"("token is invalided or expired")"},
         WithToken("DELETE", "/api/v1/token", token1));
  Expect({"DELETE", "/api/v1/token", "", 200, R"({"code":0,"data":{}})"},
         WithToken("DELETE", "/api/v1/token", token2));
  // Deleting the token ends it at once, so even the same request that has just succeeded is now
  // refused.
  EXPECT_EQ(WithToken("DELETE", "/api/v1/token", token2).status, 401);
}

TEST_F(ExternalApiServerTest, OnlyTheExactBearerFormOfTheCurrentTokenPasses) {
  std::string token = SetUpAndToken();
  // The first four rows carry the valid token in a wrong form, so the form alone is what gets them
  // refused. The last has the right form but is signed with another secret.
  const std::pair<const char*, std::string> headers[] = {
      {"lower-case word", "bearer " + token},
      {"two blanks", "Bearer  " + token},
      {"third part", "Bearer " + token + " x"},
      {"no word", token},
      {"signed for the web API", "Bearer " + auth::SignNewToken(1, clock_.Now(), "other").value},
  };
  for (const auto& [name, header] : headers) {
    HttpAnswer got = Do("DELETE", "/api/v1/token", "", {{"Authorization", header}});
    EXPECT_EQ(got.status, 401) << name;
    EXPECT_EQ(got.body, R"("token is invalided or expired")") << name;
  }
  // The limit itself still counts as valid: the token passes exactly 86400 seconds after its issue
  // and is refused at 86401.
  clock_.Advance(24h);
  EXPECT_EQ(WithToken("GET", "/api/v1/virtual_drives", token).status, 200);
  clock_.Advance(1s);
  EXPECT_EQ(WithToken("GET", "/api/v1/virtual_drives", token).status, 401);
}

TEST_F(ExternalApiServerTest, ResourceChecksParseFindAndRefuseBusyChanges) {
  std::string token = SetUpAndToken();
  // The mark is not taken back, since the next test starts with a new engine model and group
  // store.
  ASSERT_FALSE(engine_.orch->GetDgStore()->MarkBusy(kBusyGroup));
  const std::string busyGroup = "/api/v1/drive_groups/" + std::to_string(kBusyGroup);
  // The id is parsed before anything is looked up, so abc and -1 get 400. The number 77 fits no
  // resource and gets a different code for each kind: 1300 for drives, 1400 for groups, 1500 for
  // virtual drives. For the busy group, the body {} lacks a speed, yet the busy answer comes, so
  // that check precedes the reading of the body.
  const Exchange cases[] = {
      {"DELETE", "/api/v1/physical_drives/abc", "", 400, R"("failed to parse string: abc")"},
      {"GET", "/api/v1/virtual_drives/-1", "", 400, R"("failed to parse string: -1")"},
      {"GET", "/api/v1/physical_drives/77", "", 200, R"({"code":1300,"data":{}})"},
      {"GET", "/api/v1/drive_groups/77", "", 200, R"({"code":1400,"data":{}})"},
      {"DELETE", "/api/v1/virtual_drives/77", "", 200, R"({"code":1500,"data":{}})"},
      // A read of a busy group passes the check and reaches its handler.
      {"GET", busyGroup + "/virtual_drives", "", 200,
       R"({"code":0,"data":[{"uuid":"114","dg_uuid":"1283","id":0,"dg_id":3,"size":1048576,)"
       R"("dev_path":"","state":"unknown"}]})"},
      {"PUT", busyGroup + "/rebuild_speed", "{}", 400,
       R"("DG(1283) is busy, please try again later")"},
      {"DELETE", "/api/v1/drive_groups/" + std::to_string(kGroup), "", 200,
       R"({"code":1422,"data":{}})"},
  };
  for (const Exchange& e : cases) Expect(e, WithToken(e.method, e.target, token, e.body));
}

TEST_F(ExternalApiServerTest, RoutesMatchExactlyWithFixedSegmentsFirst) {
  std::string token = SetUpAndToken();
  // DELETE on events/all finds its own fixed route, while GET has none and takes "all" as an event
  // id, which is why the two 500 answers name different handlers. A known path with the wrong
  // method gets 404, not 405.
  const Exchange cases[] = {
      {"GET", "/api/v1/ping", "", 200, R"({"message":"pong"})"},
      {"DELETE", "/api/v1/events/all", "", 500,
       R"("this route is not available in this build: DeleteAllEvents")"},
      {"GET", "/api/v1/events/all", "", 500,
       R"("this route is not available in this build: GetEvent")"},
      {"POST", "/api/v1/virtual_drives", "", 400, R"("the request body must be a JSON object")"},
      {"PUT", "/api/v1/ping", "", 404, "404 page not found"},
      {"GET", "/api/v1/nothing", "", 404, "404 page not found"},
      {"GET", "/", "", 404, "404 page not found"},
      {"PATCH", "/api/v1/events", "", 404, "404 page not found"},
  };
  for (const Exchange& e : cases) Expect(e, WithToken(e.method, e.target, token, e.body));
  // Sent without a token: the version can be read before anyone has logged in.
  HttpAnswer version = Do("GET", "/api/v1/version");
  EXPECT_EQ(version.status, 200);
  // Compared with the built-in version instead of a fixed text, so a new release does not break
  // the test. For the other member, its presence is enough.
  EXPECT_EQ(version.Json()["data"]["tolvamgr"], std::string(common::MGRVersion()));
  EXPECT_TRUE(version.Json()["data"].contains("vovedov"));
}

// Takes the uuids in the order they were answered, so that comparing the lists also checks the
// sorting. A data member of null yields an empty list just as [] does.
std::vector<std::string> Uuids(const HttpAnswer& answer) {
  std::vector<std::string> uuids;
  // Kept in a local because the loop below runs over a part of it; taken from a temporary, the
  // rows would be gone before the loop read them.
  Json body = answer.Json();
  for (const Json& row : body["data"]) uuids.push_back(row["uuid"]);
  return uuids;
}

TEST_F(ExternalApiServerTest, DriveGroupsAndDrivesReadFromTheMirror) {
  std::string token = SetUpAndToken();
  // The virtual drives are counted per group, two for 1280 and one for 1283. A group without
  // members has pd_uuids null rather than an empty list.
  EXPECT_EQ(WithToken("GET", "/api/v1/drive_groups", token).body,
            R"({"code":0,"data":[{"uuid":"1280","id":2,"size":4096000,"free":2457600,)"
            R"("used_size":1638400,"mode":"raid1","state":"resync","pd_uuids":["18","17"],)"
            R"("vd_num":2,"rebuild_speed":"placeholder","cc_running":false,"cc_error":false,)"
            R"("sync_progress":0.25,"sync_estimate_time":90},{"uuid":"1283","id":3,"size":0,)"
            R"("free":0,"used_size":0,"mode":"raid1","state":"optimal","pd_uuids":null,)"
            R"("vd_num":1,"rebuild_speed":"placeholder","cc_running":false,"cc_error":false,)"
            R"("sync_progress":0.0,"sync_estimate_time":0}]})");
  // Drive 19 is 0x13. Its hot spare targets are answered as group uuids, and the NUMA node -1 is
  // passed on as it is.
  EXPECT_EQ(WithToken("GET", "/api/v1/physical_drives/19", token).body,
            R"({"code":0,"data":{"uuid":"19","id":3,"slot_id":0,"guid":"","dev_path":"/dev/nvme3",)"
            R"("model":"","size":1073741824,"state":"unconfigured_good","numa_node":-1,)"
            R"("rebuild_progress":0.0,"rebuild_estimate_time":0,"rebuild_status":"",)"
            R"("is_locating":true,"global_hotspare":false,"hotspare_targets":["1283"],)"
            R"("wearout":0,"critical_warning":0,"assumed_clean":false,"serial_number":""}})");
  using List = std::vector<std::string>;
  // The list of all drives is in rising order, while the drives of one group keep their member
  // order, 18 before 17. A NUMA node without drives gives an empty list, not an error.
  const std::pair<std::string, List> lists[] = {
      {"/api/v1/physical_drives", {"17", "18", "19"}},
      {"/api/v1/physical_drives/free", {"19"}},
      {"/api/v1/physical_drives/locate", {"19"}},
      {"/api/v1/physical_drives/numa/-1", {"19"}},
      {"/api/v1/physical_drives/numa/0", {"17", "18"}},
      {"/api/v1/physical_drives/numa/5", {}},
      {"/api/v1/drive_groups/1280/physical_drives", {"18", "17"}},
      {"/api/v1/virtual_drives", {"112", "113", "114"}},
      {"/api/v1/drive_groups/1280/virtual_drives", {"112", "113"}},
  };
  for (const auto& [target, uuids] : lists) {
    HttpAnswer got = WithToken("GET", target, token);
    EXPECT_EQ(got.status, 200) << target;
    EXPECT_EQ(Uuids(got), uuids) << target;
  }
  EXPECT_EQ(WithToken("GET", "/api/v1/drive_groups/1280", token).Json()["data"]["pd_uuids"],
            Json::parse(R"(["18","17"])"));
  Json vd = WithToken("GET", "/api/v1/virtual_drives/113", token).Json()["data"];
  EXPECT_EQ(vd.dump(), R"({"uuid":"113","dg_uuid":"1280","id":1,"dg_id":2,"size":1048576,)"
                       R"("dev_path":"","state":"unknown"})");
  // Node numbers are signed, so -1 is fine here although it is refused as a uuid. The message also
  // has a prefix that the uuid routes do not use.
  Expect({"GET", "/api/v1/physical_drives/numa/x", "", 400,
          R"("ParseInt: failed to parse string: x")"},
         WithToken("GET", "/api/v1/physical_drives/numa/x", token));
}

TEST_F(ExternalApiServerTest, ALocateChangeWaitsForItsTask) {
  std::string token = SetUpAndToken();
  const std::string group = "/api/v1/drive_groups/" + std::to_string(kGroup) + "/locate";
  Expect({"POST", group, "", 200, R"({"code":0,"data":{}})"}, WithToken("POST", group, token));
  Expect({"DELETE", group, "", 200, R"({"code":0,"data":{}})"}, WithToken("DELETE", group, token));
  std::vector<std::string> edits;
  // The answers came after the tasks had ended, so the engine's record is complete and no waiting
  // is needed here.
  for (const auto& r : engine_.server.RequestsAs<tvapi::DriveGroupEditRequest>("DriveGroupEdit")) {
    edits.push_back(r.attr() + "=" + r.val());
  }
  EXPECT_EQ(edits, (std::vector<std::string>{"locating=start", "locating=stop"}));
  const std::string speed = "/api/v1/drive_groups/" + std::to_string(kGroup) + "/rebuild_speed";
  const std::string rescue = "/api/v1/drive_groups/" + std::to_string(kGroup) + "/rescue_mode";
  // Each of these is refused before a task is queued, which the count of tasks further down relies
  // on. "fast" is not one of the accepted words.
  const Exchange refused[] = {
      {"PUT", speed, "{}", 400, R"("speed is required and must be a string")"},
      {"PUT", speed, R"({"speed":"extreme"})", 400, R"("invalid speed mode of drive group")"},
      {"PUT", speed, R"({"speed":"fast"})", 400, R"("invalid speed mode of drive group")"},
      {"PUT", rescue, "", 200, R"({"code":1420,"data":{}})"},  // the group has not failed
  };
  for (const Exchange& e : refused) Expect(e, WithToken(e.method, e.target, token, e.body));
  Expect({"PUT", speed, "", 200, R"({"code":0,"data":{}})"},
         WithToken("PUT", speed, token, R"({"speed":"High"})"));
  // The fake engine returns every request since its start, the two locate edits included, so the
  // list is emptied before it is filled again.
  edits.clear();
  for (const auto& r : engine_.server.RequestsAs<tvapi::DriveGroupEditRequest>("DriveGroupEdit")) {
    edits.push_back(r.attr() + "=" + r.val());
  }
  // The word was sent as "High": case does not matter to the route, and the engine gets the
  // lower-case form.
  EXPECT_EQ(edits.back(), "rebuild_speed=high");
  // Two locate changes and one speed change.
  EXPECT_EQ(taskMgr_->GetTaskList().size(), 3u);  // refusals queue nothing
  // Each finished task must have taken back its busy mark, or the next change to the group would
  // be refused.
  EXPECT_FALSE(engine_.AnyBusy());

  // From here on the engine refuses this call. Its own message has to reach the caller within the
  // 500 answer.
  engine_.server.SetError("DriveGroupEdit", grpc::StatusCode::INTERNAL, "LED controller gone");
  HttpAnswer failed = WithToken("POST", group, token);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("LED controller gone"), std::string::npos) << failed.body;
}

// The snapshot with the free drives 0x14 (id 4) and 0x16 (id 6) and the imported group 0x508
// (id 8) holding virtual drive 0x78.
tvapi::ManagedResourcesInfo SnapshotWithImport() {
  // Starts from the common snapshot, so the groups 1280 and 1283 and drive 19 are still there. In
  // decimal the new uuids are 20 and 22 for the drives, 1288 for the group and 120 for its virtual
  // drive.
  tvapi::ManagedResourcesInfo info = Snapshot();
  for (auto [uuid, id] : {std::pair<uint64_t, int>{0x14, 4}, {0x16, 6}}) {
    auto* pd = info.add_pds();
    *pd = info.pds(0);
    // The entry was filled as a copy of drive 0x13, so everything that tells one drive from
    // another is replaced here, while size and state are kept.
    pd->set_uuid(uuid);
    pd->set_pd_id(id);
    pd->set_dev_path("/dev/nvme" + std::to_string(id));
    // The copied hot spare entry has to go: a drive that still had it would be refused for a new
    // group with code 1429.
    pd->clear_hotspares();
    pd->set_is_locating(false);
  }
  auto* md = info.add_dgs();
  md->set_uuid(0x508);
  md->set_dg_id(8);
  md->set_state(tvapi::DGS_OPTIMAL);
  md->set_mode(tvapi::DGM_RAID1);
  // This one volume is the point of the group. In an ordinary group it would block the deletion
  // with code 1422.
  auto* vd = info.add_vds();
  vd->set_uuid(0x78);
  vd->set_dg_uuid(0x508);
  vd->set_dg_id(8);
  return info;
}

TEST_F(ExternalApiServerTest, DriveGroupCreateChecksInOrderAndDeleteSparesTheImportedGroup) {
  std::string token = SetUpAndToken();
  auto snapshot = SnapshotWithImport();
  Refresh(snapshot);
  // The list is inserted as it stands and must be JSON text itself, while the two words get their
  // quotes here. For example, create("[]", "raid1", "default") gives
  // {"pd_uuids":[],"mode":"raid1","init_type":"default"}.
  auto create = [](const std::string& pds, const std::string& mode, const std::string& init) {
    return R"({"pd_uuids":)" + pds + R"(,"mode":")" + mode + R"(","init_type":")" + init + "\"}";
  };
  const std::string dgs = "/api/v1/drive_groups";
  // Each row gets past the checks of the rows before it, which pins their order: the fields, the
  // words, the list, the existence of the drives. RAID5 in capitals is a valid mode, so that row
  // goes on to 1405. It names the hot spare 19 as well, so the number of drives is judged before
  // their use.
  const Exchange refused[] = {
      {"POST", dgs, "nope", 400, R"("the request body must be a JSON object")"},
      {"POST", dgs, R"({"mode":"raid1","init_type":"default"})", 400,
       R"("pd_uuids is required and must be an array")"},
      {"POST", dgs, R"({"pd_uuids":null,"mode":"raid1","init_type":"default"})", 400,
       R"("pd_uuids is required and must be an array")"},
      {"POST", dgs, R"({"pd_uuids":["19"],"mode":"raid1"})", 400,
       R"("init_type is required and must be a string")"},
      {"POST", dgs, create(R"(["19"])", "raid1", "background_init"), 400,
       R"("invalid initialization type of drive group")"},
      // The words are checked before the list is.
      {"POST", dgs, create("[]", "raid7", "default"), 400, R"("invalid mode of drive group")"},
      {"POST", dgs, create("[]", "raid1", "default"), 400, R"("PD uuids should not be empty")"},
      // Unknown drives are answered only after every entry parsed.
      {"POST", dgs, create(R"(["99","x"])", "raid1", "default"), 400, R"("pd uuid: x")"},
      {"POST", dgs, create(R"(["99","19"])", "raid1", "default"), 200,
       R"({"code":1300,"data":{}})"},
      {"POST", dgs, create(R"(["19"])", "RAID5", "default"), 200, R"({"code":1405,"data":{}})"},
      // Drive 19 is a hot spare.
      {"POST", dgs, create(R"(["20","19"])", "raid1", "default"), 200,
       R"({"code":1429,"data":{}})"},
  };
  for (const Exchange& e : refused) Expect(e, WithToken(e.method, e.target, token, e.body));
  // None of the refusals may reach the engine.
  EXPECT_EQ(engine_.server.Calls("DriveGroupCreate"), 0);

  // The same drive twice passes the checks; its second busy mark fails the task.
  Expect({"POST", dgs, "", 500, R"("the target resource is currently in use by other operations")"},
         WithToken("POST", dgs, token, create(R"(["20","20"])", "raid1", "default")));
  EXPECT_EQ(engine_.server.Calls("DriveGroupCreate"), 0);
  // The task had marked drive 20 once before it failed on the second entry. That first mark must
  // be released too.
  EXPECT_FALSE(engine_.AnyBusy());

  // The new group is 0x509, which is 1289 in decimal. Both the reply and a snapshot that holds the
  // group are in place before the request is sent. The mirror then knows the group without a call
  // of Refresh, as the later DELETE of 1289 needs.
  tvapi::DriveGroupCreateReply reply;
  reply.set_dg_uuid(0x509);
  engine_.server.SetReply("DriveGroupCreate", reply);
  auto* made = snapshot.add_dgs();
  made->set_uuid(0x509);
  made->set_dg_id(0);
  made->add_pd_uuids(0x16);
  made->add_pd_uuids(0x14);
  engine_.server.SetReply(usecases::testing::EngineModel::kSnapshot, snapshot);
  Expect({"POST", dgs, "", 200, R"({"code":0,"data":{"dg_uuid":"1289"}})"},
         WithToken("POST", dgs, token, create(R"(["22","20"])", "raid1", "Background")));
  auto request = engine_.server.RequestsAs<tvapi::DriveGroupCreateRequest>("DriveGroupCreate");
  ASSERT_EQ(request.size(), 1u);
  // The engine is addressed by drive id, not uuid: 22 and 20 become 6 and 4, in the order the
  // caller gave, which differs from the sorted one.
  EXPECT_EQ(std::vector<uint32_t>(request[0].pd_ids().begin(), request[0].pd_ids().end()),
            (std::vector<uint32_t>{6, 4}));
  EXPECT_EQ(request[0].mode(), tvapi::DGM_RAID1);
  EXPECT_EQ(request[0].init_type(), tvapi::DGIT_BACKGROUND);
  // The route has no field for these two, so they must go out as zero and false.
  EXPECT_EQ(request[0].strip_shift(), 0u);
  EXPECT_FALSE(request[0].create_journal());

  // A group with virtual drives stays; the imported group's volumes are the host's.
  Expect({"DELETE", dgs + "/1280", "", 200, R"({"code":1422,"data":{}})"},
         WithToken("DELETE", dgs + "/1280", token));
  EXPECT_EQ(engine_.server.Calls("DriveGroupDelete"), 0);
  Expect({"DELETE", dgs + "/1288", "", 200, R"({"code":0,"data":{}})"},
         WithToken("DELETE", dgs + "/1288", token));
  EXPECT_EQ(engine_.server.Calls("DriveGroupDelete"), 1);
  // Group 1289 has no virtual drives, so its deletion passes the checks and fails only at the
  // engine.
  engine_.server.SetError("DriveGroupDelete", grpc::StatusCode::INTERNAL, "group held");
  HttpAnswer failed = WithToken("DELETE", dgs + "/1289", token);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("group held"), std::string::npos) << failed.body;
  // The newest task comes first: the failed deletion of 1289, that of 1288, the good creation and,
  // last, the one with the same drive twice. Failed tasks stay in the list, while requests refused
  // by a check do not appear.
  std::vector<std::string> names;
  for (const auto& task : taskMgr_->GetTaskList()) names.push_back(task.ActionName);
  EXPECT_EQ(names, (std::vector<std::string>{"DeleteDriveGroup", "DeleteDriveGroup",
                                             "CreateDriveGroup", "CreateDriveGroup"}));
  EXPECT_FALSE(engine_.AnyBusy());
}

TEST_F(ExternalApiServerTest, VirtualDriveCreateAndDeleteWaitForTheirTasks) {
  std::string token = SetUpAndToken();
  auto snapshot = SnapshotWithImport();
  Refresh(snapshot);
  const std::string vds = "/api/v1/virtual_drives";
  // A serial is judged before the group is looked up, so the unknown group 99 gets 1400 only in
  // the row without one. Group 1280 has 600 free blocks, 2457600 bytes, so a size of 2457601 is
  // one byte too many. A deletion needs a JSON body, even an empty object.
  const Exchange refused[] = {
      {"POST", vds, "{}", 400, R"("dg_uuid is required and must be a string")"},
      {"POST", vds, R"({"dg_uuid":"1280","size":-1})", 400,
       R"("size must be an unsigned number of bytes")"},
      {"POST", vds, R"({"dg_uuid":"g"})", 400, R"("failed to parse string: g")"},
      {"POST", vds, R"({"dg_uuid":"99","serial":"s1"})", 400, R"("failed to parse string: s1")"},
      // The engine would not apply a serial: refused rather than dropped.
      {"POST", vds, R"({"dg_uuid":"99","serial":"12"})", 400, R"("serial is not supported")"},
      {"POST", vds, R"({"dg_uuid":"99"})", 200, R"({"code":1400,"data":{}})"},
      {"POST", vds, R"({"dg_uuid":"1288"})", 200, R"({"code":1410,"data":{}})"},
      {"POST", vds, R"({"dg_uuid":"1280","size":2457601})", 200, R"({"code":1522,"data":{}})"},
      {"DELETE", vds + "/113", "", 400, R"("the request body must be a JSON object")"},
      {"DELETE", vds + "/113", R"({"force":"yes"})", 400, R"("force must be a boolean")"},
      {"DELETE", vds + "/99", "{}", 200, R"({"code":1500,"data":{}})"},
  };
  for (const Exchange& e : refused) Expect(e, WithToken(e.method, e.target, token, e.body));
  EXPECT_EQ(engine_.server.Calls("VirtualDriveCreate"), 0);
  EXPECT_EQ(engine_.server.Calls("VirtualDriveDelete"), 0);

  // The new drive is 0x79, answered as 121. As for groups, the snapshot that holds it is set
  // before the request.
  tvapi::VirtualDriveCreateReply reply;
  reply.set_vd_uuid(0x79);
  engine_.server.SetReply("VirtualDriveCreate", reply);
  auto* made = snapshot.add_vds();
  made->set_uuid(0x79);
  made->set_vd_id(2);
  made->set_dg_uuid(kGroup);
  made->set_dg_id(2);
  engine_.server.SetReply(usecases::testing::EngineModel::kSnapshot, snapshot);
  // A size of 0 and an empty serial both count as not given, so neither is refused.
  Expect({"POST", vds, "", 200, R"({"code":0,"data":{"vd_uuid":"121"}})"},
         WithToken("POST", vds, token, R"({"dg_uuid":"1280","size":0,"serial":""})"));
  auto request = engine_.server.RequestsAs<tvapi::VirtualDriveCreateRequest>("VirtualDriveCreate");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_TRUE(request[0].all_size());  // size 0 is all free space
  // The group's id goes to the engine, not the uuid 1280 from the request.
  EXPECT_EQ(request[0].dg_id(), 2);

  // The fake's snapshot is left as it is, so drive 113 stays in the mirror and the deletions below
  // can use it again.
  Expect({"DELETE", vds + "/113", "{}", 200, R"({"code":0,"data":{}})"},
         WithToken("DELETE", vds + "/113", token, "{}"));
  // The engine's refusal of a drive in use is the caller's to act on, not a server fault.
  tvapi::VirtualDriveDeleteReply refusal;
  // The call itself succeeds and the reply lists a drive that failed, which gives status 200 with
  // code 1503. An error of the call, set further down, gives 500 instead.
  refusal.add_failed_vds()->set_error_message("VD3 is busy");
  engine_.server.SetReply("VirtualDriveDelete", refusal);
  Expect({"DELETE", vds + "/113", "", 200, R"({"code":1503,"data":{}})"},
         WithToken("DELETE", vds + "/113", token, R"({"force":true})"));
  engine_.server.SetError("VirtualDriveDelete", grpc::StatusCode::INTERNAL, "disk on fire");
  HttpAnswer failed = WithToken("DELETE", vds + "/113", token, "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("disk on fire"), std::string::npos) << failed.body;
  auto deletes = engine_.server.RequestsAs<tvapi::VirtualDriveDeleteRequest>("VirtualDriveDelete");
  // The good deletion, the refused one and the one that met an error: the fake records a request
  // even when it answers with an error. The refused rows of the table left no trace here.
  ASSERT_EQ(deletes.size(), 3u);
  EXPECT_FALSE(deletes[0].force());
  EXPECT_TRUE(deletes[1].force());
  EXPECT_FALSE(engine_.AnyBusy());
}

TEST_F(ExternalApiServerTest, PhysicalDriveChangesCheckFirstAndWaitForTheirTasks) {
  std::string token = SetUpAndToken();
  // One device for the engine to offer. Its name is what a caller passes as "device" to make a
  // physical drive of it.
  tvapi::NVMeDriveListReply devices;
  auto* nd = devices.add_nvme_drives();
  nd->set_nqn("nqn.a");
  nd->set_dev_path("/dev/nvme9");
  nd->set_capacity(1ull << 30);
  engine_.server.SetReply("NVMeDriveList", devices);
  const std::string pds = "/api/v1/physical_drives";
  // A device word in no known form gets 3011, while a well-formed name that is not in the engine's
  // list gets 3008. Drive 17 belongs to a group and cannot be deleted. Drive 19 serves group 1283
  // but is no global hot spare, so there is nothing global to remove and 1307 comes back.
  const Exchange refused[] = {
      {"POST", pds, "{}", 400, R"("device is required and must be a string")"},
      {"POST", pds, R"({"device":"bogus"})", 200, R"({"code":3011,"data":{}})"},
      {"POST", pds, R"({"device":"nqn.zzz"})", 200, R"({"code":3008,"data":{}})"},
      {"PUT", pds + "/19/marker", R"({"marker":"bogus"})", 400, R"("invalid marker")"},
      {"PUT", pds + "/19/marker", "{}", 400, R"("marker is required and must be a string")"},
      {"DELETE", pds + "/17", "", 200, R"({"code":1306,"data":{}})"},
      {"POST", pds + "/19/replace", "{}", 400, R"("new_device is required and must be a string")"},
      {"DELETE", pds + "/19/hotspare/global", "", 200, R"({"code":1307,"data":{}})"},
      // An unconfigured drive has nothing to hand over.
      {"POST", pds + "/19/replace", R"({"new_device":"nqn.a"})", 200, R"({"code":1309,"data":{}})"},
  };
  for (const Exchange& e : refused) Expect(e, WithToken(e.method, e.target, token, e.body));
  EXPECT_EQ(engine_.server.Calls("PhysicalDriveCreate"), 0);
  // Checks come before queueing, so a refused request leaves no task behind.
  EXPECT_EQ(taskMgr_->GetTaskList().size(), 0u);

  // The new drive has id 5 and uuid 0x15, which is 21 in the answer. The reqname repeats the
  // device that was asked for.
  tvapi::PhysicalDriveCreateReply reply;
  auto* result = reply.add_pds();
  result->set_pd_id(5);
  result->set_pd_uuid(0x15);
  result->set_reqname("nqn.a");
  engine_.server.SetReply("PhysicalDriveCreate", reply);
  auto snapshot = Snapshot();
  auto* made = snapshot.add_pds();
  *made = snapshot.pds(0);
  // The entry is a copy of drive 0x13, so it stays unconfigured and can be deleted later. Its
  // identity is replaced and the hot spare entry dropped.
  made->set_uuid(0x15);
  made->set_pd_id(5);
  made->clear_hotspares();
  engine_.server.SetReply(usecases::testing::EngineModel::kSnapshot, snapshot);
  Expect({"POST", pds, "", 200, R"({"code":0,"data":{"pd_uuid":"21"}})"},
         WithToken("POST", pds, token, R"({"device":"nqn.a"})"));
  {
    // The database is shared with the task manager's thread, so the lock is held for as long as
    // the statement is in use. The statement is declared second and is therefore closed before the
    // lock goes. The block ends both before the next request.
    std::lock_guard<std::mutex> lock(database_.StatementMutex());
    db::Statement stored(database_.GetDBInst(), "SELECT name, params FROM events_v1");
    ASSERT_TRUE(stored.Next()) << stored.error();
    // The event is stored as a name and its parameters, not as finished text. The parameter is the
    // id 5 as a string, not the uuid.
    EXPECT_EQ(stored.Text(0), "task_result.create_physical_drive.success");
    EXPECT_EQ(stored.Text(1), R"({"pd_id":"5"})");
  }

  // These run in order on two drives. Drive 21 becomes a global hot spare first and is deleted
  // last, so being a global hot spare does not block the deletion.
  const Exchange done[] = {
      {"POST", pds + "/19/locate", "", 200, R"({"code":0,"data":{}})"},
      {"DELETE", pds + "/19/locate", "", 200, R"({"code":0,"data":{}})"},
      {"POST", pds + "/21/hotspare/global", "", 200, R"({"code":0,"data":{}})"},
      {"PUT", pds + "/19/marker", R"({"marker":"Bad"})", 200, R"({"code":0,"data":{}})"},
      {"DELETE", pds + "/21", "", 200, R"({"code":0,"data":{}})"},
  };
  for (const Exchange& e : done) Expect(e, WithToken(e.method, e.target, token, e.body));
  std::vector<std::string> edits;
  for (const auto& r :
       engine_.server.RequestsAs<tvapi::PhysicalDriveEditRequest>("PhysicalDriveEdit")) {
    edits.push_back(std::to_string(r.pd_id()) + ":" + r.attr() + "=" + r.val());
  }
  // Four edits: locate on, locate off, the global hot spare and the marker; the deletion is a call
  // of its own. Fatal, because the lines below index into the list.
  ASSERT_EQ(edits.size(), 4u);
  // The number in front is the drive's id, so 3 stands for uuid 19.
  EXPECT_EQ(edits[0], "3:locating=start");
  EXPECT_EQ(edits[1], "3:locating=stop");
  EXPECT_EQ(edits[3], "3:marker=bad");
  EXPECT_EQ(engine_.server.Calls("PhysicalDriveDelete"), 1);
  std::vector<std::string> names;
  for (const auto& task : taskMgr_->GetTaskList()) names.push_back(task.ActionName);
  // The list has the newest task first, so the creation, queued before the others, is at its end.
  // With the five changes after it, that makes six.
  EXPECT_EQ(names.back(), "CreatePhysicalDrive");
  EXPECT_EQ(names.size(), 6u);
  EXPECT_FALSE(engine_.AnyBusy());

  engine_.server.SetError("PhysicalDriveEdit", grpc::StatusCode::INTERNAL, "LED gone");
  HttpAnswer failed = WithToken("POST", pds + "/19/locate", token);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("LED gone"), std::string::npos) << failed.body;
}

// Drive 0x13 is a hot spare of group 0x503; listing group 0x500 moves it there.
TEST_F(ExternalApiServerTest, HotspareTargetsAreCheckedFirstThenEveryGroupIsWalked) {
  std::string token = SetUpAndToken();
  const std::string target = "/api/v1/physical_drives/19/hotspare";
  // The whole list is checked before the first edit: 1280 is valid in two of the rows, yet the bad
  // entry after it stops everything. For drive 17 the missing list is not even mentioned, since a
  // drive in a group is refused first.
  const Exchange refused[] = {
      {"PUT", target, "[]", 400, R"("the request body must be a JSON object")"},
      {"PUT", target, R"({"dg_uuids":["1280","x"]})", 400, R"("failed to parse string: x")"},
      {"PUT", target, R"({"dg_uuids":["1280","99"]})", 200, R"({"code":1400,"data":{}})"},
      // Already a hot spare of that group.
      {"PUT", target, R"({"dg_uuids":["1283"]})", 200, R"({"code":1307,"data":{}})"},
      {"PUT", "/api/v1/physical_drives/17/hotspare", "{}", 200, R"({"code":1306,"data":{}})"},
  };
  for (const Exchange& e : refused) Expect(e, WithToken(e.method, e.target, token, e.body));
  // No edit may have gone out for a list that is only partly valid.
  EXPECT_EQ(engine_.server.Calls("PhysicalDriveEdit"), 0);

  Expect({"PUT", target, "", 200, R"({"code":0,"data":{}})"},
         WithToken("PUT", target, token, R"({"dg_uuids":["1280"]})"));
  // Reads the engine's full record at each call, so the counts below grow over the test: two after
  // the first change, three after the second.
  auto hotspareEdits = [&] {
    std::vector<std::string> vals;
    for (const auto& r :
         engine_.server.RequestsAs<tvapi::PhysicalDriveEditRequest>("PhysicalDriveEdit")) {
      if (r.attr() == "hotspare") vals.push_back(r.val());
    }
    return vals;
  };
  auto vals = hotspareEdits();
  // Added to group id 2 beside 3, then removed from group id 3.
  ASSERT_EQ(vals.size(), 2u);
  // The engine gets the drive's complete list of group ids, not just the change: it served group
  // id 3, and id 2 is added to that.
  EXPECT_EQ(vals[0], "3,2");
  EXPECT_EQ(taskMgr_->GetTaskList().size(), 0u);  // no task for these edits

  // A busy group fails its change, the walk goes on and the failure is answered.
  ASSERT_TRUE(engine_.orch->GetDgStore()->MarkBusy(kGroup).ok());
  HttpAnswer failed = WithToken("PUT", target, token, R"({"dg_uuids":["1280"]})");
  // Released before the answer is judged, so that the mark does not affect the requests that
  // follow.
  ASSERT_TRUE(engine_.orch->GetDgStore()->UnmarkBusy(kGroup).ok());
  Expect({"PUT", target, "", 500,
          R"("Unexpected error when setting hotspare to dg: the target resource is currently )"
          R"(in use by other operations")"},
         failed);
  // Two edits from before and one for the release from 1283. The snapshot was not changed, so the
  // mirror still shows the drive as serving that group.
  EXPECT_EQ(hotspareEdits().size(), 3u);  // the other group was still released

  // A busy group the drive does not serve is left alone.
  Refresh(SnapshotWithImport());
  ASSERT_TRUE(engine_.orch->GetDgStore()->MarkBusy(0x508).ok());
  Expect({"PUT", target, "", 200, R"({"code":0,"data":{}})"},
         WithToken("PUT", target, token, R"({"dg_uuids":["1280"]})"));
  ASSERT_TRUE(engine_.orch->GetDgStore()->UnmarkBusy(0x508).ok());
}

TEST_F(ExternalApiServerTest, ConsistencyCheckChangesCheckInOrderAndWaitForTheirTasks) {
  std::string token = SetUpAndToken();
  const std::string tasks = "/api/v1/consistency_check/tasks";
  const std::string config = "/api/v1/consistency_check/config";
  // In the first schedule rows a bad mode is refused before the start time is looked at, and a
  // mode that needs a start time gets 2101 when it is missing or 0. "none" is no policy a caller
  // may set, in either case of letters. For the excluded groups, each entry must parse before an
  // unknown one is answered with 1400.
  const Exchange refused[] = {
      {"POST", tasks, "[]", 400, R"("the request body must be a JSON object")"},
      {"POST", tasks, "{}", 200, R"({"code":2105,"data":{}})"},
      {"POST", tasks, R"({"dg_uuids":["1283"],"policy":"none"})", 400,
       R"("invalid policy of consistency check")"},
      {"POST", tasks, R"({"dg_uuids":["x"]})", 400, R"("failed to parse string: x")"},
      // The group in resync ends the walk at once; the unknown one before it waits for the end.
      {"POST", tasks, R"({"dg_uuids":["99","1280","y"]})", 200, R"({"code":2103,"data":{}})"},
      {"POST", tasks, R"({"dg_uuids":["99","1283"]})", 200, R"({"code":1400,"data":{}})"},
      {"PUT", config + "/schedule", "{}", 400, R"("mode is required and must be a string")"},
      {"PUT", config + "/schedule", R"({"mode":"yearly","base_epoch":5})", 400,
       R"("invalid schedule mode of consistency check")"},
      {"PUT", config + "/schedule", R"({"mode":"daily"})", 200, R"({"code":2101,"data":{}})"},
      {"PUT", config + "/schedule", R"({"mode":"specific_time","base_epoch":0})", 200,
       R"({"code":2101,"data":{}})"},
      {"PUT", config + "/policy", R"({"policy":"NONE"})", 400,
       R"("invalid policy of consistency check")"},
      {"PUT", config + "/policy", "{}", 400, R"("policy is required and must be a string")"},
      {"PUT", config + "/excluded_dgs", "{}", 400,
       R"("dg_uuids is required and must be an array")"},
      {"PUT", config + "/excluded_dgs", R"({"dg_uuids":["99","z"]})", 400,
       R"("failed to parse string: z")"},
      {"PUT", config + "/excluded_dgs", R"({"dg_uuids":["99"]})", 200,
       R"({"code":1400,"data":{}})"},
  };
  for (const Exchange& e : refused) Expect(e, WithToken(e.method, e.target, token, e.body));
  EXPECT_EQ(taskMgr_->GetTaskList().size(), 0u);

  // Words are accepted in mixed case, as Auto_Fix shows. Mode "off" needs no start time but may
  // carry one.
  const Exchange done[] = {
      {"POST", tasks, R"({"dg_uuids":["1283"],"policy":"Auto_Fix"})", 200,
       R"({"code":0,"data":{}})"},
      {"PUT", config + "/schedule", R"({"mode":"daily","base_epoch":1700000000})", 200,
       R"({"code":0,"data":{}})"},
      {"PUT", config + "/schedule", R"({"mode":"off","base_epoch":42})", 200,
       R"({"code":0,"data":{}})"},
      {"PUT", config + "/policy", R"({"policy":"stop_on_error"})", 200, R"({"code":0,"data":{}})"},
      {"PUT", config + "/excluded_dgs", R"({"dg_uuids":[]})", 200, R"({"code":0,"data":{}})"},
      {"DELETE", tasks, "", 200, R"({"code":0,"data":{}})"},
  };
  for (const Exchange& e : done) Expect(e, WithToken(e.method, e.target, token, e.body));
  auto starts = engine_.server.RequestsAs<tvapi::CCStartManualTaskRequest>("CCStartManualTask");
  ASSERT_EQ(starts.size(), 1u);
  // Group 1283 is sent as its id 3.
  EXPECT_EQ(std::vector<uint32_t>(starts[0].dg_ids().begin(), starts[0].dg_ids().end()),
            std::vector<uint32_t>{3});
  EXPECT_EQ(starts[0].policy(), tvapi::CCP_AUTO_FIX);
  auto schedules = engine_.server.RequestsAs<tvapi::CCSetScheduleModeRequest>("CCSetScheduleMode");
  // Only the two accepted schedules arrived. The refused ones did not reach the engine.
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(schedules[0].mode(), tvapi::CCS_DAILY);
  EXPECT_EQ(schedules[0].base_epoch(), 1700000000);
  EXPECT_EQ(schedules[1].base_epoch(), 42);  // passed on unchanged
  auto excluded = engine_.server.RequestsAs<tvapi::CCSetExcludedDGsRequest>("CCSetExcludedDGs");
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].dg_ids_size(), 0);  // [] clears
  EXPECT_EQ(engine_.server.Calls("CCStopCurrentTask"), 1);
  EXPECT_FALSE(engine_.AnyBusy());

  engine_.server.SetError("CCStopCurrentTask", grpc::StatusCode::INTERNAL, "nothing to stop");
  HttpAnswer failed = WithToken("DELETE", tasks, token);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("nothing to stop"), std::string::npos) << failed.body;
}

TEST_F(ExternalApiServerTest, ConsistencyCheckTasksAndSettingRead) {
  std::string token = SetUpAndToken();
  // Without a running check the answer is an empty list, not null and not an error.
  EXPECT_EQ(WithToken("GET", "/api/v1/consistency_check/tasks", token).body,
            R"({"code":0,"data":[]})");
  EXPECT_EQ(WithToken("GET", "/api/v1/consistency_check/config", token).body,
            R"({"code":0,"data":{"schedule_mode":"off","schedule_base_epoch":0,)"
            R"("next_schedule_epoch":0,"excluded_dgs":[],"policy":"none"}})");
  // The server fetches the setting at each request, so these changes show without a restart.
  ccSetting_.ScheduleMode = common::CCS_WEEKLY;
  ccSetting_.BaseEpoch = 1700000000;
  ccSetting_.NextScheduleEpoch = 1700604800;
  ccSetting_.Policy = common::CCP_AUTO_FIX;
  // The entry holds the id 3 and the uuid, of which the answer gives the uuid.
  ccSetting_.ExcludedDgInfo = {{3, kBusyGroup}};
  EXPECT_EQ(WithToken("GET", "/api/v1/consistency_check/config", token).body,
            R"({"code":0,"data":{"schedule_mode":"weekly","schedule_base_epoch":1700000000,)"
            R"("next_schedule_epoch":1700604800,"excluded_dgs":["1283"],"policy":"auto_fix"}})");

  // One running task on its second group; the first is done.
  auto snapshot = Snapshot();
  // The tasks are a map field, so the index makes the entry for key 0 when it is missing.
  auto& task = (*snapshot.mutable_cc_info()->mutable_cur_tasks())[0];
  task.set_running(true);
  // Counted from 0, so the second group is the current one. It alone is answered as running,
  // although the task as a whole has its running flag set, and it is listed first.
  task.set_cur_idx(1);
  task.set_policy(tvapi::CCP_STOP_ON_ERROR);
  // Gives group 9 the position 90 and start 1009, and group 10 the position 100 and start 1010.
  // The snapshot has no such groups, so the answer must come from the task's own data.
  for (uint64_t uuid : {9, 10}) {
    auto* sub = task.add_sub_tasks();
    sub->set_dg_uuid(uuid);
    sub->set_dg_id(static_cast<uint32_t>(uuid));
    sub->set_cur_pos(uuid * 10);
    sub->set_end_pos(100);
    sub->set_started_epoch(1000 + static_cast<int64_t>(uuid));
  }
  Refresh(snapshot);
  EXPECT_EQ(WithToken("GET", "/api/v1/consistency_check/tasks", token).body,
            R"({"code":0,"data":[{"dg_uuid":"10","running":true,"policy":"stop_on_error",)"
            R"("cur_pos":100,"end_pos":100,"started_epoch":1010,"end_epoch":0,"aborted":false},)"
            R"({"dg_uuid":"9","running":false,"policy":"stop_on_error","cur_pos":90,)"
            R"("end_pos":100,"started_epoch":1009,"end_epoch":0,"aborted":false}]})");
  // A running check is answered before the missing list.
  Expect({"POST", "/api/v1/consistency_check/tasks", "{}", 200, R"({"code":2104,"data":{}})"},
         WithToken("POST", "/api/v1/consistency_check/tasks", token, "{}"));
}

TEST_F(ExternalApiServerTest, NVMeDevicesListByNqn) {
  std::string token = SetUpAndToken();
  tvapi::NVMeDriveListReply reply;
  // Added as b, a, c, so the order a, b, c in the answer shows the sorting by name. One device has
  // no NUMA node and is found under -1.
  for (auto [nqn, node, root] : {std::tuple<const char*, int, bool>{"nqn.b", 0, false},
                                 {"nqn.a", -1, false},
                                 {"nqn.c", 0, false}}) {
    auto* nd = reply.add_nvme_drives();
    nd->set_nqn(nqn);
    nd->set_numa_node(node);
    nd->set_is_root(root);
    nd->set_dev_path(std::string("/dev/") + nqn);
    nd->set_capacity(4096);
  }
  engine_.server.SetReply("NVMeDriveList", reply);
  // Like Uuids, but for device rows, which are known by name. The parsed body is a local so that
  // its rows outlive the loop.
  auto nqns = [&](const std::string& target) {
    Json body = WithToken("GET", target, token).Json();
    std::vector<std::string> out;
    for (const Json& row : body["data"]) out.push_back(row["nqn"]);
    return out;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(nqns("/api/v1/nvme_devices"), (List{"nqn.a", "nqn.b", "nqn.c"}));
  EXPECT_EQ(nqns("/api/v1/nvme_devices/numa/-1"), (List{"nqn.a"}));
  EXPECT_EQ(WithToken("GET", "/api/v1/nvme_devices", token).Json()["data"][0].dump(),
            R"({"nqn":"nqn.a","vendor":"","model":"","serial":"","fw_rev":"","capacity":4096,)"
            R"("dev_path":"/dev/nqn.a","nsid":0,"address":"","numa_node":-1})");
  EXPECT_EQ(WithToken("GET", "/api/v1/nvme_devices/numa/one", token).status, 400);
  // The list has just been answered three times. That the error shows at once means it is asked of
  // the engine for each request and not kept.
  engine_.server.SetError("NVMeDriveList", grpc::StatusCode::UNAVAILABLE, "engine gone");
  HttpAnswer failed = WithToken("GET", "/api/v1/nvme_devices", token);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("engine gone"), std::string::npos) << failed.body;
}

TEST_F(ExternalApiServerTest, TheEngineCheckComesFirstButSparesTheDescriptionFiles) {
  // Files below swagger\external are served under /swagger/. The file named secret.txt lies in the
  // install folder itself, two levels up, which is where the encoded ".." paths of the table
  // point.
  WriteInstallFile("swagger\\external\\swagger.json", R"({"openapi":"3.0.0"})");
  WriteInstallFile("swagger\\external\\v1\\paths.yaml", "paths: {}\n");
  WriteInstallFile("secret.txt", "outside");
  status_.active = false;
  // The engine check comes before the login and the token check, so even the open ping route gets
  // 500. The description files do not depend on the engine. A folder is answered with 404 like a
  // missing file, and HEAD gives the status without a body.
  const Exchange cases[] = {
      {"GET", "/api/v1/ping", "", 500, R"("Please check tolva_server is running")"},
      {"POST", "/api/v1/token", R"({"password":"x"})", 500,
       R"("Please check tolva_server is running")"},
      {"GET", "/api/v1/drive_groups", "", 500, R"("Please check tolva_server is running")"},
      {"GET", "/swagger/swagger.json", "", 200, R"({"openapi":"3.0.0"})"},
      {"GET", "/swagger/v1/paths.yaml", "", 200, "paths: {}\n"},
      {"HEAD", "/swagger/swagger.json", "", 200, ""},
      {"GET", "/swagger/missing.json", "", 404, "404 page not found"},
      {"GET", "/swagger/v1", "", 404, "404 page not found"},
      {"GET", "/swagger/", "", 404, "404 page not found"},
      {"GET", "/swagger/..%2F..%2Fsecret.txt", "", 404, "404 page not found"},
      {"GET", "/swagger/%2E%2E/%2E%2E/secret.txt", "", 404, "404 page not found"},
      {"POST", "/swagger/swagger.json", "", 404, "404 page not found"},
  };
  for (const Exchange& e : cases) Expect(e, Do(e.method, e.target, e.body));
}

TEST_F(ExternalApiServerTest, PreflightIsAnsweredWithoutEngineOrToken) {
  // With the engine off and no token sent, any answer other than an error shows that the preflight
  // is handled before both checks.
  status_.active = false;
  HttpAnswer got =
      Do("OPTIONS", "/api/v1/drive_groups", "",
         {{"Origin", "https://elsewhere.example"}, {"Access-Control-Request-Method", "DELETE"}});
  EXPECT_EQ(got.status, 204);
  EXPECT_EQ(got.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(got.headers["Access-Control-Allow-Methods"], "*");
  EXPECT_EQ(got.headers["Access-Control-Allow-Headers"], "*");
  // In seconds: browsers may keep this answer for 12 hours.
  EXPECT_EQ(got.headers["Access-Control-Max-Age"], "43200");
  // This request fails because the engine is off, but its answer must carry the header too, or a
  // browser would hide the error from the page.
  HttpAnswer plain = Do("GET", "/api/v1/ping", "", {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(plain.headers["Access-Control-Allow-Origin"], "*");
}

TEST_F(ExternalApiServerTest, ARestartTakesASecondAndForgetsTheToken) {
  std::string token = SetUpAndToken();
  // No group has the uuid 77, but the status of 200 is enough to show that the token was accepted.
  EXPECT_EQ(WithToken("GET", "/api/v1/drive_groups/77", token).status, 200);
  EXPECT_GE(Stop(), 1s);
  Start();
  // The clock has not moved and the signing secret is the same. The token fails because the new
  // run has a new authenticator that has issued none.
  EXPECT_EQ(WithToken("GET", "/api/v1/drive_groups/77", token).status, 401);
  // Read after the first run has ended, so its shutdown lines are in the file.
  std::string log = LogText();
  EXPECT_NE(log.find("[External API Server] Starting"), std::string::npos);
  EXPECT_NE(log.find("[External API Server] Starting shutdown"), std::string::npos);
  EXPECT_NE(log.find("[External API Server] shutdown successfully"), std::string::npos);
  EXPECT_NE(log.find("| 200 |"), std::string::npos);
  // The caller's address is padded on the left to 15 characters, the longest dotted IPv4 form, so
  // the columns line up.
  EXPECT_NE(log.find("|       127.0.0.1 | GET | /api/v1/drive_groups/77 |"), std::string::npos);
  EXPECT_NE(log.find("| 401 |"), std::string::npos);
}

TEST(ExternalLayersTest, AFailingHandlerAnswers500WithoutBody) {
  // Gives the log a simulated folder to write to. No server runs in this test: the router is
  // called directly.
  sim::TestMachine machine;
  log::New(kLogPath, log::OptNoStderr);
  httpserver::Router router;
  router.Use({Recovery()});
  router.Handle("GET", "/boom", {[](httpserver::HttpContext&) -> void {
                  throw std::runtime_error("handler failed");
                }});
  // The 11 is how Boost.Beast writes HTTP/1.1.
  httpserver::Request request{httpserver::http::verb::get, "/boom", 11};
  httpserver::BeastHttpContext ctx(std::move(request), "127.0.0.1",
                                   services::Context::Background());
  // Recovery has to catch the exception; otherwise it would leave this call and fail the test. The
  // body stays empty, so the exception's text does not go to the caller.
  router.Serve(ctx);
  EXPECT_EQ(ctx.ResponseStatus(), 500u);
  EXPECT_EQ(ctx.Res().body(), "");
}

TEST(ExternalLayersTest, DurationsHaveTheirShortForm) {
  // The unit is the largest one that keeps the number at 1 or more, and trailing zeros are
  // dropped: 12500 ns becomes 12.5µs and 3004 ms becomes 3.004s. Zero has no such unit and is
  // written in nanoseconds.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {850ns, "850ns"},   {12500ns, "12.5µs"}, {1200us, "1.2ms"},
      {3004ms, "3.004s"}, {1s, "1s"},          {0ns, "0ns"},
  };
  for (const auto& [took, text] : cases) EXPECT_EQ(ShortDuration(took), text);
}

}  // namespace
}  // namespace tolvamgr::api::external
