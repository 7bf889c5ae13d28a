// The consistency-check pages of the web API through a running manager: the engine and
// tolvamgr as real processes on a simulated machine, the browser's requests over HTTPS. The
// settings a change stored are read back, a manual check on a RAID 5 group shows in the task
// list, a block flipped on one member shows in the reports, and the report filter offers the
// groups, modes and states.
//
// The manager dials the engine's fixed port, so the test binary runs in a network namespace of
// its own where it can.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/testing/https_test_client.h"
#include "mgr/cmd/paths.h"
#include "mgr/cmd/tolvamgr_process.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/user/user_manager.h"
#include "tests/e2e/raid_engine.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tolvamgr::api::testing::HttpAnswer;
using tolvamgr::api::testing::HttpsTestClient;

constexpr int kEnginePort = 50056;

const bool kOwnNetwork = tolvamgr::testing::EnterOwnNetwork();

class WebConsistencyCheckE2ETest : public RaidEngineTest {
 protected:
  void SetUp() override {
    if (!kOwnNetwork) std::fprintf(stderr, "no network namespace: sharing the loopback\n");
  }
  void TearDown() override {
    if (manager_) {
      manager_->Signal(SIGTERM);
      manager_->Wait();
      if (HasFailure()) std::cerr << tolvamgr::testing::ReadFileText(ManagerLog()) << "\n";
    }
    RaidEngineTest::TearDown();
  }

  fs::path Console() const {
    return machine_->folder() / "drive_c" / "Program Files" / "Quorvex Management Console";
  }
  fs::path ManagerLog() const { return Console() / "logs" / "tolvamgr.log"; }

  // The engine on its fixed port with three SSDs of 128 MiB made a RAID 5 group.
  void StartEngineWithGroup() {
    UseMachine(3);
    engine_ = std::make_unique<Engine>(Out(), kEnginePort);
    const std::string listening = "Server listening on 127.0.0.1:" + std::to_string(kEnginePort);
    ASSERT_TRUE(Eventually([&] { return Log().find(listening) != std::string::npos; })) << Log();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(kEnginePort),
                                   grpc::InsecureChannelCredentials());
    ASSERT_NO_FATAL_FAILURE(CreateDrives(3));
    tvapi::DriveGroupCreateRequest group;
    for (int i = 0; i < 3; ++i) group.add_pd_ids(i);
    group.set_mode(tvapi::DGM_RAID5);
    tvapi::DriveGroupCreateReply created;
    grpc::Status status = Call(&Public::DriveGroupCreate, group, &created);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_OPTIMAL; }));
  }

  // An administrator account, the host token bound, the web port; then `tolvamgr run`, waited
  // for until a log-in succeeds.
  void StartManager() {
    {
      tolvamgr::mgrconfig::MGRConfig conf(tolvamgr::cmd::MgrConfigPath(),
                                          tolvamgr::cmd::MgrConfigLockPath());
      tolvamgr::user::UserManager users(conf, tolvamgr::user::ReservedAccount{});
      ASSERT_TRUE(
          users.AddUser("ada", "adapass12", "Ada", "", tolvamgr::common::UR_ADMIN).err.ok());
      ASSERT_FALSE(conf.SetHostToken(tolvamgr::common::EncryptPassword("host-token-1234")));
      ASSERT_FALSE(conf.SetHostTokenBind());
    }
    webPort_ = loopback::FreePort();
    fs::create_directories(Console() / "conf");
    std::ofstream(Console() / "conf" / "service.conf")
        << "[common]\nweb_addr = \"127.0.0.1\"\nweb_port = " << webPort_ << "\n";
    manager_ = std::make_unique<tolvamgr::testing::TolvamgrProcess>(
        machine_->folder(), std::vector<std::string>{"run"});
    ASSERT_TRUE(tolvamgr::testing::WaitForText(
        ManagerLog(), "[ConsistencyCheckService] Initializing thread", 60s))
        << tolvamgr::testing::ReadFileText(ManagerLog());
    ASSERT_TRUE(Eventually([&] {
      cert_ = tolvamgr::testing::ReadFileText(Console() / "ssl" / "server.crt");
      if (cert_.empty()) return false;
      HttpAnswer login =
          Client().Post("/api/v1/login", {{"account", "ada"}, {"password", "adapass12"}});
      if (login.status != 200 || login.Json()["code"] != 0) return false;
      token_ = login.Json()["data"]["access_token"];
      return true;
    })) << tolvamgr::testing::ReadFileText(ManagerLog());
  }

  HttpsTestClient Client() { return HttpsTestClient(webPort_, cert_, 20s); }
  Json Ask(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    HttpAnswer answer =
        Client().Do(method, "/api/v1" + path, body.dump(), {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(answer.status, 200) << method << " " << path << ": " << answer.body;
    return answer.status == 200 ? answer.Json() : Json();
  }
  // Waits until the queued task has ended; its result text.
  std::string Result(const Json& submitted) {
    EXPECT_EQ(submitted["code"], 1) << submitted.dump();
    std::string result;
    Eventually([&] {
      Json task = Ask("GET", "/tasks/" + std::to_string(submitted["data"]["task_id"].get<int>()));
      if (!task["data"].is_object() || !task["data"].contains("result")) return false;
      result = task["data"]["result"].get<std::string>();
      return !result.empty();
    });
    return result;
  }
  // Waits (longer than the scenario's usual patience) until `done` holds.
  static bool Slowly(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  }

  std::unique_ptr<tolvamgr::testing::TolvamgrProcess> manager_;
  uint16_t webPort_ = 0;
  std::string cert_;
  std::string token_;
};

TEST_F(WebConsistencyCheckE2ETest, SettingTasksReportsAndFilterOptionsOfARunningManager) {
  ASSERT_NO_FATAL_FAILURE(StartEngineWithGroup());
  ASSERT_NO_FATAL_FAILURE(StartManager());
  Json groups;
  ASSERT_TRUE(Eventually([&] {
    groups = Ask("POST", "/raid/dgs");
    return groups["data"].size() == 1;
  })) << groups.dump();
  const std::string dgUuid = groups["data"][0]["uuid"];

  // The setting read answers what the update stored.
  const uint64_t base = static_cast<uint64_t>(std::time(nullptr)) + 7200;
  Json update = Ask("PUT", "/raid/cc/setting",
                    {{"mode", "weekly"},
                     {"base_epoch", base},
                     {"policy", "stop_on_error"},
                     {"excluded_dg_uuids", Json::array()}});
  ASSERT_EQ(Result(update), "Success");
  Json setting;
  EXPECT_TRUE(Eventually([&] {
    setting = Ask("GET", "/raid/cc/setting");
    return setting["data"]["schedule_mode"] == "weekly" &&
           setting["data"]["schedule_base_epoch"] == base;
  })) << setting.dump();
  EXPECT_EQ(setting["data"]["policy"], "stop_on_error");
  EXPECT_EQ(setting["data"]["excluded_dgs"], Json::array());
  EXPECT_EQ(setting["metadata"], nullptr);

  // A block of one member flipped behind the group's back, then a manual check that does not
  // mend it.
  const std::vector<Ssd> ssds = Ssds();
  // Blocks of 4 KiB count no further than the SSD's own blocks do, whatever their size.
  const uint64_t blocks = fs::file_size(ssds[1].backing) / 4096;
  for (uint64_t lba : {blocks / 2, blocks / 2 + 8, blocks * 3 / 4}) {
    EXPECT_EQ(Simctl({"nvme", "corrupt", ssds[1].name, std::to_string(lba)}), 0);
  }
  Json start = Ask("POST", "/raid/cc/tasks/start", {{"dg_uuids", {dgUuid}}, {"policy", "none"}});
  ASSERT_EQ(Result(start), "Success");

  Json tasks;
  EXPECT_TRUE(Slowly([&] {
    tasks = Ask("POST", "/raid/cc/tasks");
    if (tasks["data"].size() != 1) return false;
    std::string state = tasks["data"][0]["state"];
    return state == "inconsistent" || state == "consistent";
  })) << tasks.dump();
  ASSERT_EQ(tasks["data"].size(), 1u) << tasks.dump();
  const Json& task = tasks["data"][0];
  EXPECT_EQ(task["dg_id"], "DG-0");
  EXPECT_EQ(task["dg_uuid"], dgUuid);
  EXPECT_EQ(task["dg_mode"], "raid5");
  EXPECT_EQ(task["progress"], 100);
  EXPECT_EQ(tasks["metadata"]["total_count"], 1);

  Json reports;
  EXPECT_TRUE(Slowly([&] {
    reports = Ask("POST", "/raid/cc/reports",
                  {{"filter", {{"state", {{"operator", "in"}, {"values", {"inconsistent"}}}}}}});
    return reports["code"] == 0 && !reports["data"].empty();
  })) << reports.dump()
      << "\n"
      << Log();
  if (!reports["data"].empty()) {
    EXPECT_EQ(reports["data"][0]["dg_id"], "DG-0");
    EXPECT_EQ(reports["data"][0]["dg_mode"], "raid5");
    EXPECT_FALSE(reports["data"][0]["block_address"].get<std::string>().empty());
  }

  Json options = Ask("GET", "/raid/cc/reports/filter_options");
  EXPECT_EQ(options["code"], 0);
  EXPECT_EQ(options["data"]["dg_id"]["options"], Json({"DG-0"}));
  EXPECT_EQ(options["data"]["dg_mode"]["options"],
            Json({"raid0", "raid1", "raid10", "raid5", "raid6"}));
  EXPECT_EQ(options["data"]["state"]["options"],
            Json({"inconsistent", "aborted", "pending", "progressing", "consistent"}));
  EXPECT_EQ(options["data"]["timestamp"]["op_options"], Json({"in"}));
}

}  // namespace
}  // namespace tolva
