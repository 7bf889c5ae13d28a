// `tolvamgr run` as a real process against a scripted engine listening where the manager dials:
// the first contact with an engine, the engine-bound services following the engine, the copy
// of the engine's events into the event history across a restart, and the orderly stop.
//
// The manager dials a fixed port, so the whole test binary runs in a network namespace of its
// own where it can: no other program on the machine can hold that port or answer on it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/cmd/paths.h"
#include "mgr/cmd/tolvamgr_process.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "sim/machine/test_machine.h"
#include "tolvaapi_async.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolvamgr::cmd {
namespace {

namespace fs = std::filesystem;
using testing::kShutdown;
using testing::ReadFileText;
using testing::TolvamgrProcess;
using testing::WaitForText;

constexpr int kEnginePort = 50056;

const bool kOwnNetwork = testing::EnterOwnNetwork();

size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Waits until `path` holds `line` at least `n` times.
bool WaitForCount(const fs::path& path, const std::string& line, size_t n,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(ReadFileText(path), line) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The first and last lines of the three services that run only while the engine answers.
const std::vector<std::string> kEngineBoundStarts = {
    "[EventManager] Initializing collecting thread", "[Orchestrator] Initializing thread",
    "[ConsistencyCheckService] Initializing thread"};
const std::vector<std::string> kEngineBoundStops = {
    "[EventManager] shutdown successfully", "[Orchestrator] shutdown successfully",
    "[ConsistencyCheckService] shutdown successfully"};

class EngineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnNetwork) std::fprintf(stderr, "no network namespace: sharing the loopback\n");
    engine_ = std::make_unique<quorvex::testing::FakeEngineServer>(kEnginePort);
    try {
      engine_->Start();
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
    fs::create_directories(Install() / "conf");
    std::ofstream(Install() / "conf" / "service.conf") << "[common]\nweb_port = 50060\n";
    database_ = std::make_unique<db::DB>(ConfDir(), DatabasePath());
    database_->init();
  }

  fs::path Install() {
    return machine_.folder() / "drive_c" / "Program Files" / "Quorvex Management Console";
  }
  fs::path Log() { return Install() / "logs" / "tolvamgr.log"; }
  std::unique_ptr<mgrconfig::MGRConfig> Conf() {
    return std::make_unique<mgrconfig::MGRConfig>(MgrConfigPath(), MgrConfigLockPath());
  }

  void ServeIdentity(uint64_t low, uint64_t high) {
    tvapi::VersionReply reply;
    reply.set_server_version("1.0");
    reply.set_uuid_low(low);
    reply.set_uuid_high(high);
    engine_->SetReply("Version", reply);
  }
  // Engine events 1..last, each naming its own id in "pd_id".
  void ServeEvents(uint64_t last) {
    tvapi::EventListReply reply;
    for (uint64_t id = 1; id <= last; ++id) {
      auto* info = reply.add_event_list();
      info->set_id(id);
      info->set_epoch(1766100000 + id);
      info->set_event_type(20003);
      (*info->mutable_event_keys())["pd_id"] = std::to_string(id);
    }
    engine_->SetReply("EventList", reply);
  }
  // The "pd_id" of every stored event, in the order of the rows' ids.
  std::vector<std::string> StoredPdIds() {
    auto [rows, err] =
        db::ListRows<db::EventForm>(*database_, db::EventsTable, "", {}, "id", 0, db::ASC);
    EXPECT_FALSE(err);
    std::vector<std::string> ids;
    for (const db::EventForm& row : rows) {
      size_t at = row.Params.find("\"pd_id\":\"");
      ids.push_back(at == std::string::npos
                        ? row.Params
                        : row.Params.substr(at + 9, row.Params.find('"', at + 9) - at - 9));
    }
    return ids;
  }
  template <typename Condition>
  static bool WaitUntil(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool WaitForStoredCount(size_t n) {
    return WaitUntil([&] { return StoredPdIds().size() >= n; });
  }
  // SIGTERM: every service returns before the shutdown line, and the process exits 0.
  void StopAndExpectOrderly(TolvamgrProcess& run) {
    run.Signal(SIGTERM);
    auto finished = run.Wait();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exit_code, 0);
    std::string log = ReadFileText(Log());
    size_t shutdown = log.rfind(kShutdown);
    ASSERT_NE(shutdown, std::string::npos);
    for (const char* line :
         {"[SystemMonitor] Shutdown succeessfully", "[StatusCheckService] shutdown successfully",
          "[SignalCheckService] shutdown successfully"}) {
      size_t at = log.rfind(line);
      EXPECT_NE(at, std::string::npos) << line;
      EXPECT_LT(at, shutdown) << line;
    }
  }

  sim::TestMachine machine_;
  std::unique_ptr<quorvex::testing::FakeEngineServer> engine_;
  std::unique_ptr<db::DB> database_;  // the manager's database, read while it runs
};

TEST_F(EngineRunTest, TheFirstContactAdoptsTheEngineAndTheEngineBoundServicesFollowIt) {
  // A configuration that was set up and an event history from before this engine.
  Conf()->Setup();
  db::EventForm old;
  old.Id = "1";
  old.Timestamp = "1700000000";
  old.Params = "{\"pd_id\":\"old\"}";
  ASSERT_FALSE(db::InsertRow(*database_, db::EventsTable, old));
  ServeIdentity(0xAB12, 0x34);
  TolvamgrProcess run(machine_.folder(), {"run"});
  for (const std::string& line : kEngineBoundStarts) ASSERT_TRUE(WaitForText(Log(), line)) << line;
  EXPECT_EQ(Conf()->GetQUORVEXUUID(), "AB120034");
  EXPECT_TRUE(StoredPdIds().empty());
  // The set-up flag was cleared with the reset, before the engine-bound services started; the
  // engine that answers marks it again a cycle later.
  std::string log = ReadFileText(Log());
  size_t reset = log.find("[StatusCheckService] reset completed");
  ASSERT_NE(reset, std::string::npos);
  EXPECT_LT(reset, log.find(kEngineBoundStarts[0]));
  EXPECT_EQ(Count(log, "[StatusCheckService] reset completed"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Conf()->IsSetup(); }));

  // The engine goes: the three stop; it comes back with the same identity: they start again.
  engine_->Stop();
  for (const std::string& line : kEngineBoundStops) {
    EXPECT_TRUE(WaitForCount(Log(), line, 1)) << line;
  }
  engine_->Start();
  for (const std::string& line : kEngineBoundStarts) {
    EXPECT_TRUE(WaitForCount(Log(), line, 2)) << line;
  }
  EXPECT_EQ(Conf()->GetQUORVEXUUID(), "AB120034");

  StopAndExpectOrderly(run);
  log = ReadFileText(Log());
  for (const std::string& line : kEngineBoundStops) EXPECT_EQ(Count(log, line), 2u) << line;
  // The same identity again is no new engine: nothing was reset a second time.
  EXPECT_EQ(Count(log, "[StatusCheckService] reset completed"), 1u);
}

TEST_F(EngineRunTest, EngineEventsAfterTheStoredLastIdAreCopiedOnceAcrossARestart) {
  ServeIdentity(7, 9);
  Conf()->SetEventLastSyncID(2);
  ServeEvents(4);
  {
    TolvamgrProcess run(machine_.folder(), {"run"});
    ASSERT_TRUE(WaitForStoredCount(2));
    ASSERT_TRUE(WaitForText(Log(), "[EventManager] Initializing collecting thread"));
    StopAndExpectOrderly(run);
  }
  EXPECT_EQ(StoredPdIds(), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(Conf()->GetEventLastSyncID(), 4u);

  // The engine has one more event when the manager comes back.
  ServeEvents(5);
  TolvamgrProcess run(machine_.folder(), {"run"});
  ASSERT_TRUE(WaitForStoredCount(3));
  ASSERT_TRUE(WaitForCount(Log(), "[EventManager] Initializing collecting thread", 2));
  // Further fetches find nothing new.
  int fetches = engine_->Calls("EventList");
  ASSERT_TRUE(engine_->WaitForCalls("EventList", fetches + 2));
  StopAndExpectOrderly(run);
  EXPECT_EQ(StoredPdIds(), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(Conf()->GetEventLastSyncID(), 5u);
}

// An engine that answers the ping but stalls on its identity holds up the status check's
// cycle, not the monitor that asks whether the engine is active: its samples keep coming.
TEST_F(EngineRunTest, AnEngineStallingOnItsIdentityHoldsUpNoMonitorSample) {
  ServeIdentity(3, 4);
  TolvamgrProcess run(machine_.folder(), {"run"});
  ASSERT_TRUE(WaitForText(Log(), kEngineBoundStarts[0]));
  engine_->Hold("Version");
  int asked = engine_->Calls("Version");
  ASSERT_TRUE(engine_->WaitForCalls("Version", asked + 1));  // one call now waits
  fs::path cpu = Install() / "rrd" / "CPU.rrd";
  fs::file_time_type before = fs::last_write_time(cpu);
  // Two samples of the 3 s period land while the identity query still waits (its limit is
  // 10 s).
  int samples = 0;
  ASSERT_TRUE(WaitUntil([&] {
    fs::file_time_type now = fs::last_write_time(cpu);
    if (now != before) {
      before = now;
      ++samples;
    }
    return samples >= 2;
  }));
  EXPECT_EQ(engine_->Calls("Version"), asked + 1);  // the check is still held
  engine_->Release("Version");
  StopAndExpectOrderly(run);
}

// The specific-time check the manager keeps itself: due two seconds after the start, it is
// queued once as a task for the group not excluded, audited, recorded as a task-result event
// and marked executed; later cycles start nothing more.
TEST_F(EngineRunTest, ADueSpecificTimeCheckRunsOnceAsAQueuedTask) {
  ServeIdentity(1, 2);
  tvapi::ManagedResourcesInfo snapshot;
  for (auto [uuid, id] : {std::pair{0x1001u, 0}, std::pair{0x1002u, 1}}) {
    auto* dg = snapshot.add_dgs();
    dg->set_uuid(uuid);
    dg->set_dg_id(id);
    dg->set_mode(tvapi::DGM_RAID5);
    dg->set_state(tvapi::DGS_OPTIMAL);
  }
  auto* setting = snapshot.mutable_cc_info()->mutable_setting();
  setting->set_schedule_mode(tvapi::CCS_OFF);  // the engine keeps no schedule of its own
  setting->set_cc_policy(tvapi::CCP_AUTO_FIX);
  setting->add_excluded_dg_ids(1);
  setting->add_excluded_dg_uuids(0x1002);
  engine_->SetReply("ManagedResources", snapshot);
  {
    auto conf = Conf();
    common::ConsistencyCheckInfo info = conf->GetCCInfo();
    info.Setting.ScheduleMode = common::CCS_SPECIFIC_TIME;
    info.Setting.BaseEpoch = static_cast<uint64_t>(std::time(nullptr)) + 2;
    info.Setting.Policy = common::CCP_AUTO_FIX;
    info.Setting.Executed = false;
    conf->UpdateCCInfo(info);
  }

  TolvamgrProcess run(machine_.folder(), {"run"});
  ASSERT_TRUE(engine_->WaitForCalls("CCStartManualTask", 1, std::chrono::seconds(20)));
  fs::path audit = Install() / "logs" / "tolvamgr_audit.log";
  ASSERT_TRUE(WaitForText(audit, "\"completed\""));
  ASSERT_TRUE(WaitUntil([&] { return Conf()->GetCCInfo().Setting.Executed; }));
  ASSERT_TRUE(WaitForStoredCount(1));
  // A few more schedule cycles go by without a second start.
  int pulls = engine_->Calls("Version");
  ASSERT_TRUE(engine_->WaitForCalls("Version", pulls + 3));
  StopAndExpectOrderly(run);

  EXPECT_EQ(engine_->Calls("CCStartManualTask"), 1);
  auto requests = engine_->RequestsAs<tvapi::CCStartManualTaskRequest>("CCStartManualTask");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(requests[0].dg_ids().begin(), requests[0].dg_ids().end()),
            std::vector<uint32_t>{0});
  std::string lines = ReadFileText(audit);
  size_t init = lines.find("\"init\"");
  ASSERT_NE(init, std::string::npos) << lines;
  EXPECT_LT(init, lines.find("\"completed\"")) << lines;
  EXPECT_EQ(Count(lines, "StartConsistencyCheckManualTask"), 2u) << lines;
  auto [rows, err] =
      db::ListRows<db::EventForm>(*database_, db::EventsTable, "", {}, "id", 0, db::ASC);
  ASSERT_FALSE(err);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "task_result.start_consistency_check.success");
  EXPECT_EQ(Conf()->GetCCInfo().Setting.ScheduleMode, common::CCS_SPECIFIC_TIME);
}

}  // namespace
}  // namespace tolvamgr::cmd
