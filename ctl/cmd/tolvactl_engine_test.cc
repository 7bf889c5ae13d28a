// The built tolvactl against the real engine on a simulated machine, for what the engine
// answers today: the liveness check, the version, the test counters, and the version
// fallback to the engine executable once the engine has stopped.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/release_version.h"
#include "ctl/cmd/tool_run.h"
#include "sim/machine/test_machine.h"
#include "tests/e2e/loopback_port.h"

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

  // An operation the engine does not answer yet ends with the engine's status, not 9.
  run = Tool({"list", "pd"});
  EXPECT_EQ(run.status, 12) << run.err;
  EXPECT_THAT(run.err, StartsWith("List physical drive failed: "));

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

}  // namespace
}  // namespace tolvactl
