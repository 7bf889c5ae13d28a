// The built tolvactl against the real engine on a simulated machine with four NVMe SSDs: the
// liveness check, the version and its fallback to the engine executable once the engine has
// stopped, and the road of drives, a group and virtual drives made, listed, described and
// deleted.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/release_version.h"
#include "ctl/cmd/tool_run.h"
#include "sim/machine/test_machine.h"
#include "tests/e2e/loopback_port.h"
#include "tolvaapi_private.pb.h"

namespace tolvactl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path EnginePath() {
  const char* build = std::getenv("TOLVA_BUILD_DIR");
  return fs::path(build ? build : "..") / "engine" / "tolva_server";
}

class TolvactlEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TOLVA_SIM_MACHINE", machine_.folder().c_str(), 1); }
  void TearDown() override { StopEngine(); }

  fs::path Install() const { return machine_.folder() / "drive_c" / "Program Files" / "Quorvex"; }

  // A console run of the engine on a free port, waited for until it answers the tool.
  void StartEngine() {
    port_ = loopback::FreePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string program = EnginePath().string();
      std::string port = std::to_string(port_);
      fs::path out = machine_.folder() / "engine.out";
      FILE* file = std::freopen(out.c_str(), "w", stdout);
      (void)file;
      ::dup2(1, 2);
      char* argv[] = {program.data(), const_cast<char*>("-p"), port.data(),
                      const_cast<char*>("debug"), nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (Tool({"test"}).status == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the engine did not answer";
  }

  void StopEngine() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    for (int attempt = 0; attempt < 600 && ::waitpid(pid_, &status, WNOHANG) == 0; ++attempt) {
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  ToolRun Tool(std::vector<std::string> args) {
    args.push_back("--daemon-port");
    args.push_back(std::to_string(port_));
    return RunTool(machine_.folder(), args);
  }

  std::vector<std::string> Nqns() {
    std::vector<std::string> nqns;
    auto state = machine_.machine().State();
    for (const auto& ssd : (*state)["nvme"]) nqns.push_back(ssd["nqn"]);
    return nqns;
  }

  sim::TestMachine machine_{sim::MachineSpec{}};
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(TolvactlEngineTest, VersionFromTheRunningEngineAndFromItsExecutable) {
  StartEngine();
  std::string release(tolva::ReleaseVersionText());
  ToolRun run = Tool({"version"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "tolvactl version:             Quorvex " + release +
                "\ntolva_server version:         Quorvex " + release +
                "\ntolva kernel driver version:  " + run.out.substr(run.out.rfind("  ") + 2));
  EXPECT_EQ(run.err, "Tolvactl version successfully.\n");

  run = Tool({"list", "pd"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "List physical drive successfully.\nNo PDs can be listed\n");

  StopEngine();
  fs::create_directories(Install() / "bin");
  fs::create_symlink(fs::absolute(EnginePath()), Install() / "bin" / "tolva_server");
  run = Tool({"version"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("tolva_server version:         " + release +
                                 "\n\n"
                                 "tolva kernel driver version:  \n"));
  run = Tool({"list", "pd"});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err, "List physical drive failed: TOLVA service is not running\n");
}

TEST_F(TolvactlEngineTest, DrivesAGroupAndVirtualDrivesAreMadeListedDescribedAndDeleted) {
  StartEngine();
  std::vector<std::string> create_pd = {"create", "pd"};
  for (const auto& ssd : (*machine_.machine().State())["nvme"]) create_pd.push_back(ssd["nqn"]);
  ASSERT_EQ(create_pd.size(), 6u);
  ToolRun run = Tool(create_pd);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Create physical drive PD3 (" + create_pd[5] + ") successfully."));
  run = Tool({"create", "dg", "RAID5", "0-3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Create drive group DG0 successfully."));
  for (int vd = 0; vd < 2; ++vd) {
    run = Tool({"create", "vd", "0", "64MB"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Create virtual drive DG0/VD" + std::to_string(vd)));
  }

  run = Tool({"list", "dg"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("RAID5"));
  EXPECT_THAT(run.out, HasSubstr("OPTIMAL"));
  run = Tool({"list", "pd", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json pds = nlohmann::json::parse(run.out);
  EXPECT_EQ(pds["ErrorCode"], 0);
  ASSERT_EQ(pds["Result"].size(), 4u);
  run = Tool({"list", "vd", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json vds = nlohmann::json::parse(run.out);
  ASSERT_EQ(vds["Result"].size(), 2u);
  EXPECT_EQ(vds["Result"][1]["VdId"], 1);
  EXPECT_EQ(vds["Result"][1]["State"], "OPTIMAL");
  EXPECT_THAT(vds["Result"][0]["DevPath"].get<std::string>(), StartsWith("\\\\.\\PHYSICALDRIVE"));
  run = Tool({"describe", "dg", "0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Mode:               RAID5"));
  EXPECT_THAT(run.out, HasSubstr("PD IDs:             [0 1 2 3]"));

  // Per-id results: the virtual drives go from the last one down, an unknown group is
  // reported by itself and fails the command.
  run = Tool({"delete", "vd", "0", "0-1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Delete virtual drive DG0/VD1 successfully.\n"
                                 "Delete virtual drive DG0/VD0 successfully."));
  run = Tool({"delete", "dg", "0", "3"});
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("Delete drive group DG0 successfully."));
  EXPECT_THAT(run.err, HasSubstr("Delete drive group DG3 failed: DG3 not found"));
  run = Tool({"delete", "pd", "0-3"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = Tool({"list", "pd", "--format", "json"});
  EXPECT_EQ(nlohmann::json::parse(run.out)["Result"].size(), 0u);
}

// Three SSDs make a RAID5 group, the fourth replaces a member.
TEST_F(TolvactlEngineTest, EditCheckReplaceAndRestoreAgainstTheEngine) {
  StartEngine();
  std::vector<std::string> nqns = Nqns();
  ASSERT_EQ(nqns.size(), 4u);
  ToolRun run = Tool({"create", "pd", nqns[0], nqns[1], nqns[2], "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = Tool({"create", "dg", "RAID5", "0-2", "-q"});
  ASSERT_EQ(run.status, 0) << run.err;

  run = Tool({"edit", "dg", "0", "rebuild_speed", "low"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Edit drive group successfully.\n");
  EXPECT_THAT(Tool({"describe", "dg", "0"}).out, HasSubstr("rebuild_speed = low"));
  run = Tool({"edit", "dg", "0", "rebuild_speed", "low"});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err, "Edit drive group failed: DriveGroupEdit: rebuild_speed is already low\n");
  run = Tool({"edit", "dg", "3", "rebuild_speed", "low"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "Edit drive group failed: DG3 not found\n");

  // The schedule, then a manual check that is stopped while it runs.
  run = Tool({"set", "cc", "schedule_mode", "daily", "2030/01/01", "13"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Set consistency check successfully.\n");
  EXPECT_THAT(Tool({"describe", "cc"}).out, HasSubstr("Schedule Mode:      daily\n"));
  run = Tool({"start", "cc", "manual_task", "-p", "stop_on_error"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Start consistency check successfully.\n");
  run = Tool({"start", "cc", "manual_task"});
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.err,
            "Start consistency check failed: Failed to start manual CC: Another CC task is "
            "running.\n");
  run = Tool({"stop", "cc", "current_task"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = Tool({"stop", "cc", "current_task"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err,
            "Stop consistency check failed: Failed to stop current CC: No running CC task.\n");

  // Per-id results: PD9 does not exist, PD0 is marked offline and then replaced.
  run = Tool({"edit", "pd", "0,9", "marker", "offline"});
  EXPECT_EQ(run.status, 1001 & 0xFF);
  EXPECT_EQ(run.err,
            "Edit physical drive failed: Failed to edit some PDs.\n"
            "Edit physical drive PD0 successfully.\n"
            "Edit physical drive PD9 failed: PD9 not found\n");
  EXPECT_THAT(Tool({"describe", "pd", "0"}).out, HasSubstr("State:              OFFLINE"));
  run = Tool({"replace", "pd", "1", nqns[3]});
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.err, StartsWith("Replace physical drive failed: "));
  run = Tool({"replace", "pd", "0", nqns[3]});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Replace physical drive successfully.\n");
  run = Tool({"describe", "pd", "0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("GUID:               " + nqns[3] + "\n"));

  // SED keys from a file; the configuration operations may not be served by this engine yet.
  fs::path keys = machine_.folder() / "keys.txt";
  std::ofstream(keys) << nqns[1] << ", secret-1\n" << nqns[2] << ",secret-2\n";
  run = Tool({"edit", "config", "sed", "file", keys.string()});
  if (run.status == 0) {
    EXPECT_EQ(run.err, "Edit config successfully.\n");
    EXPECT_THAT(Tool({"describe", "conf", "sed"}).out, HasSubstr("Totally 2 SED keys."));
  } else {
    EXPECT_EQ(run.status, 12) << run.err;
    EXPECT_THAT(run.err, StartsWith("Edit config failed: "));
  }
  EXPECT_THAT(run.err + run.out, ::testing::Not(HasSubstr("secret")));

  // With the engine stopped, the copy on the members is the file the engine saved last. The
  // replaced drive keeps an older copy, often of the same second: its lower epoch tells it apart.
  StopEngine();
  fs::path conf = Install() / "conf" / "tolva.conf";
  std::string saved = ReadWhole(conf);
  ASSERT_FALSE(saved.empty());
  fs::remove(conf);
  run = Tool({"restore", "config", "--auto"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Automatically selected "));
  EXPECT_THAT(run.err, HasSubstr("Restore config tolva.conf successfully.\n"));
  // The same message (the encoding of its maps may come in another order).
  tvapi::TolvaConfig restored, expected;
  ASSERT_TRUE(restored.ParseFromString(ReadWhole(conf)));
  ASSERT_TRUE(expected.ParseFromString(saved));
  EXPECT_EQ(restored.config_epoch(), expected.config_epoch()) << run.out;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored, expected));
  EXPECT_GT(restored.config_epoch(), 0u);
}

// The NQNs `list nvme_drive` offers for taking over.
std::vector<std::string> OfferedNqns(const ToolRun& run) {
  std::vector<std::string> nqns;
  const nlohmann::json listed = nlohmann::json::parse(run.out);
  for (const auto& row : listed["Result"]) nqns.push_back(row["NQN"]);
  std::sort(nqns.begin(), nqns.end());
  return nqns;
}

// Three SSDs taken over, then a configuration that names only the first (a crash between a
// take-over and its save, or an older configuration put back): the start hands the other two
// back, so they are offered and can be taken over again.
TEST_F(TolvactlEngineTest, ControllersNoConfiguredDriveNamesAreHandedBackAtStart) {
  StartEngine();
  std::vector<std::string> nqns = Nqns();
  ASSERT_EQ(nqns.size(), 4u);
  ToolRun run = Tool({"create", "pd", nqns[0], nqns[1], nqns[2], "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = Tool({"list", "nvme_drive", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(OfferedNqns(run), std::vector<std::string>{nqns[3]}) << run.out;
  StopEngine();

  fs::path conf = Install() / "conf" / "tolva.conf";
  tvapi::TolvaConfig config;
  ASSERT_TRUE(config.ParseFromString(ReadWhole(conf)));
  ASSERT_EQ(config.pd_map_v3_size(), 3);
  for (auto it = config.mutable_pd_map_v3()->begin(); it != config.mutable_pd_map_v3()->end();) {
    it = it->second.guid() == nqns[0] ? std::next(it) : config.mutable_pd_map_v3()->erase(it);
  }
  ASSERT_EQ(config.pd_map_v3_size(), 1);
  std::ofstream(conf, std::ios::binary | std::ios::trunc) << config.SerializeAsString();

  StartEngine();
  run = Tool({"list", "nvme_drive", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> expected = {nqns[1], nqns[2], nqns[3]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(OfferedNqns(run), expected) << run.out;
  run = Tool({"create", "pd", nqns[1], nqns[2], "-q"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = Tool({"list", "pd", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["Result"].size(), 3u);
}

// A new machine carries the catalogue its installation leaves, so the engine's events read
// as text; without the file the command says which file it could not open and why.
TEST_F(TolvactlEngineTest, EventsReadThroughTheInstalledCatalogue) {
  StartEngine();
  ToolRun run = Tool({"create", "pd", Nqns()[0], "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = Tool({"list", "event"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Physical Drive 0 has been successfully created."));

  fs::path catalogue = Install() / "l10n" / "en-us.json";
  ASSERT_TRUE(fs::remove(catalogue));
  run = Tool({"list", "event"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, StartsWith("Get Event List failed: cannot open the event catalogue "
                                  "C:/Program Files/Quorvex/l10n/en-us.json: the file does not "
                                  "exist (error 2)\n"));
  fs::remove(catalogue.parent_path());
  run = Tool({"list", "event"});
  EXPECT_THAT(run.err, HasSubstr("en-us.json: its folder does not exist (error 3)"));
}

}  // namespace
}  // namespace tolvactl
