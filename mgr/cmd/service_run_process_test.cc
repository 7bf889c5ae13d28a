// `tolvamgr run` as a console program and as a Windows service, on a test machine without an
// engine: the start lines in order, the files it makes, the API servers serving while the
// engine-bound services stay stopped, how it stops, and what ends it early.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mgr/cmd/tolvamgr_process.h"
#include "sim/machine/test_machine.h"
#include "sim/win32/service_database.h"

namespace tolvamgr::cmd {
namespace {

namespace fs = std::filesystem;
using testing::Finished;
using testing::kShutdown;
using testing::ReadFileText;
using testing::RunTolvamgr;
using testing::TolvamgrProcess;
using testing::WaitForText;

// Logged by both a console run and a service run, so tests of either kind can wait for it or check
// order by it.
constexpr char kRunning[] = "[SignalCheckService] Initializing thread";

// Whether something accepts a TCP connection on 127.0.0.1:`port` within a few seconds.
bool Accepts(int port) {
  // Tries every 50 ms for up to ten seconds, so a server that opens its port late still passes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Runs the real program against a simulated machine's folder and judges it by its log, its files
// and its exit. Paths here are the host's view of that machine's C: drive.
class ServiceRunTest : public ::testing::Test {
 protected:
  fs::path Install() {
    return machine_.folder() / "drive_c" / "Program Files" / "Quorvex Management Console";
  }
  fs::path Log() { return Install() / "logs" / "tolvamgr.log"; }
  void WriteServiceFile(const std::string& text) {
    fs::create_directories(Install() / "conf");
    std::ofstream(Install() / "conf" / "service.conf") << text;
  }
  // Each line in order, each after the one before it.
  void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    // The search resumes after each match, so a line listed twice must occur twice. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    size_t at = 0;
    for (const std::string& line : lines) {
      size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
      at = found + line.size();
    }
  }
  // Nothing of the service's own state was made.
  void ExpectNothingOpened() {
    // The main log is not in this list, because a start that fails early still writes its first
    // line there.
    for (const char* name : {"conf/tolva_mgr.conf", "conf/tolva_mgr.db", "conf/tolva_mgr.conf.lock",
                             "logs/tolvamgr_audit.log", "ssl/server.crt", "rrd"}) {
      EXPECT_FALSE(fs::exists(Install() / name)) << name;
    }
  }

  // GoogleTest builds a new fixture for each test, so tests share no machine, but the passes of a
  // loop inside one test do.
  sim::TestMachine machine_;
};

// Each signal must lead to the same orderly stop with exit code 0. The passes share one install
// folder, so the second and third also start over the files the first one left.
TEST_F(ServiceRunTest, AConsoleRunStopsInOrderOnEachRequestFromOutside) {
  WriteServiceFile("[common]\nweb_port = 50060\n");
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // Without this the waits below could match lines of the previous pass. On the first pass there
    // is no log yet, and remove then just returns false.
    fs::remove(Log());
    TolvamgrProcess run(machine_.folder(), {"run"});
    // The services under the root start within the guard's first second.
    ASSERT_TRUE(WaitForText(Log(), "[SystemMonitor] Initializing thread"));
    ASSERT_TRUE(WaitForText(Log(), "[Notification] Initializing thread"));
    // Both API servers serve without an engine.
    ASSERT_TRUE(WaitForText(Log(), "[Web API Server] Starting"));
    ASSERT_TRUE(WaitForText(Log(), "[External API Server] Starting"));
    EXPECT_TRUE(Accepts(50060));
    for (const char* name : {"conf/tolva_mgr.conf", "conf/tolva_mgr.conf.lock", "conf/tolva_mgr.db",
                             "ssl/server.crt", "ssl/server.key", "rrd/CPU.rrd", "rrd/MEM.rrd"}) {
      EXPECT_TRUE(fs::exists(Install() / name)) << name;
    }
    run.Signal(signal_number);
    auto finished = run.Wait();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exit_code, 0);
    EXPECT_EQ(finished->out, "");
    ExpectInOrder(ReadFileText(Log()),
                  {"[Quorvex\u2122 Management Console] starting management agent...",
                   "[Windows Service] Initializing Windows service thread",
                   "[WindowsService] Running in console mode", kRunning,
                   "[SignalCheckService] shutdown successfully",
                   "[WindowsService] shutdown successfully", kShutdown});
    // Every service has returned before the shutdown line.
    std::string log = ReadFileText(Log());
    // These may end in any order among themselves, so each is only compared with the shutdown
    // line.
    for (const char* line :
         {"[SystemMonitor] Shutdown succeessfully", "[Notification] Shutdown succeessfully",
          "[Web API Server] shutdown successfully", "[External API Server] shutdown successfully",
          "[StatusCheckService] shutdown successfully"}) {
      size_t at = log.find(line);
      EXPECT_NE(at, std::string::npos) << line;
      EXPECT_LT(at, log.find(kShutdown)) << line;
    }
    // Without an engine the engine-bound services never ran.
    for (const char* line :
         {"[EventManager] Initializing collecting thread", "[Orchestrator] Initializing thread",
          "[ConsistencyCheckService] Initializing thread"}) {
      EXPECT_EQ(log.find(line), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(fs::exists(Install() / "logs" / "tolvamgr_err.log"));  // only a service run
}

// A second Ctrl-C while the tree stops (the web server's stop alone takes a second) neither
// ends the process early nor cuts its shutdown short.
TEST_F(ServiceRunTest, ASecondInterruptDuringTheShutdownChangesNothing) {
  WriteServiceFile("[common]\nweb_port = 50060\n");
  TolvamgrProcess run(machine_.folder(), {"run"});
  ASSERT_TRUE(WaitForText(Log(), "[Web API Server] Starting"));
  ASSERT_TRUE(WaitForText(Log(), "[External API Server] Starting"));
  run.Signal(SIGINT);
  // Waiting for this line puts the second signal inside the shutdown rather than before it.
  ASSERT_TRUE(WaitForText(Log(), "[Web API Server] Starting shutdown"));
  run.Signal(SIGINT);
  auto finished = run.Wait();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exit_code, 0);
  std::string log = ReadFileText(Log());
  ExpectInOrder(log, {"[Web API Server] shutdown successfully",
                      "[WindowsService] shutdown successfully", kShutdown});
  // First and last position being equal means the line occurs no more than once: the second signal
  // did not set off another stop.
  EXPECT_EQ(log.find("[SignalCheckService] shutdown successfully"),
            log.rfind("[SignalCheckService] shutdown successfully"));
}

// The process must die by the signal itself, which Wait hands back in its signal field, and not
// pass through the orderly stop.
TEST_F(ServiceRunTest, ACrashIsNotTakenForAStopRequest) {
  WriteServiceFile("");
  for (int signal_number : {SIGABRT, SIGSEGV}) {
    SCOPED_TRACE(signal_number);
    TolvamgrProcess run(machine_.folder(), {"run"});
    ASSERT_TRUE(WaitForText(Log(), kRunning));
    run.Signal(signal_number);
    auto finished = run.Wait();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->signal, signal_number);
    EXPECT_EQ(ReadFileText(Log()).find(kShutdown), std::string::npos);
  }
}

TEST_F(ServiceRunTest, AMissingServiceFileEndsTheStartBeforeAnythingIsOpened) {
  Finished f = RunTolvamgr(machine_.folder(), {"run"});
  EXPECT_EQ(f.exit_code, 1);
  // Standard output is compared whole, while for standard error only the ending is fixed, as other
  // text stands before the message.
  EXPECT_EQ(f.out, "Error: [Config] config file not existsed, skip loading\r\n\r\n");
  EXPECT_TRUE(f.err.ends_with(" [Config] config file not existsed, skip loading\n")) << f.err;
  ExpectNothingOpened();
  std::string log = ReadFileText(Log());
  EXPECT_NE(log.find("starting management agent..."), std::string::npos);
  // One newline means one log line: the start message above and nothing after it, not even the
  // error.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(ServiceRunTest, AnUnusableRootCaEndsTheStartBeforeAnythingIsOpened) {
  fs::create_directories(machine_.folder() / "drive_c" / "certs");
  std::ofstream(machine_.folder() / "drive_c" / "certs" / "junk.pem") << "no certificate\n";
  // Each case pairs a root_ca path with how the error must end: one file is absent, the other
  // exists but holds no certificate.
  for (auto [file, text] :
       {std::pair{"C:\\certs\\missing.pem", ""},
        std::pair{"C:\\certs\\junk.pem", "credentials: failed to append certificates"}}) {
    SCOPED_TRACE(file);
    WriteServiceFile(std::string("[grpc]\nroot_ca = '") + file + "'\n");
    Finished f = RunTolvamgr(machine_.folder(), {"run"});
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.out.rfind("Error: ", 0), 0u) << f.out;
    EXPECT_TRUE(f.out.ends_with(std::string(text) + "\r\n\r\n")) << f.out;
    // The prefix takes 7 characters and the two line ends 4, so more than 11 means that there is a
    // message between them.
    EXPECT_GT(f.out.size(), 11u);
    ExpectNothingOpened();
  }
}

// The states the service reported, with their accepted controls, check points and hints.
std::vector<std::array<uint32_t, 4>> ReportedStatus(const std::string& name) {
  std::vector<std::array<uint32_t, 4>> states;
  std::ifstream in(sim::win32::ServiceDatabase::Current().StatusLogPath(name));
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::json::parse(line);
    // Entries by others are skipped, leaving only what the service itself reported.
    if (entry["by"] != "service") continue;
    states.push_back(
        {entry["state"], entry["controls_accepted"], entry["check_point"], entry["wait_hint"]});
  }
  return states;
}

// Takes one service through start, interrogate, an unknown control and shutdown, then compares the
// log and the reported states, and last starts it again to check the error stream file.
TEST_F(ServiceRunTest, AsAServiceItAnswersTheServiceControlManager) {
  WriteServiceFile("");
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  std::string program = TOLVAMGR_PATH;
  std::wstring command = L"\"" + std::wstring(program.begin(), program.end()) + L"\" run";
  SC_HANDLE svc =
      CreateServiceW(scm, L"TolvaMgr", L"TolvaMgr", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                     nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr);
  // Only the handles are closed; the registration stays for the simctl calls below to find by
  // name.
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  // Puts the word service in front, so {"start", "TolvaMgr"} runs SIMCTL_PATH with: service start
  // TolvaMgr.
  auto simctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    return RunTolvamgr(machine_.folder(), args, "", SIMCTL_PATH);
  };
  const fs::path errors = Install() / "logs" / "tolvamgr_err.log";

  ASSERT_EQ(simctl({"start", "TolvaMgr"}).exit_code, 0);
  ASSERT_TRUE(WaitForText(Log(), "[SystemMonitor] Initializing thread"));
  EXPECT_EQ(simctl({"control", "TolvaMgr", "interrogate"}).exit_code, 0);
  // 128 is the first of the codes Windows leaves to services (128 to 255). Sending it succeeds;
  // the service logs it as unexpected and goes on running.
  EXPECT_EQ(simctl({"control", "TolvaMgr", "128"}).exit_code, 0);
  ASSERT_TRUE(WaitForText(Log(), "[ERROR] tolvamgr"));
  // Shutdown must take the same road as a stop: the log check below expects the stop-signal line
  // after it.
  EXPECT_EQ(simctl({"control", "TolvaMgr", "shutdown"}).exit_code, 0);
  ASSERT_TRUE(WaitForText(Log(), kShutdown));
  Finished stopped = simctl({"stop", "TolvaMgr"});  // already stopping or stopped
  (void)stopped;
  ASSERT_TRUE(sim::win32::ServiceDatabase::Current().Find("TolvaMgr"));

  std::string log = ReadFileText(Log());
  ExpectInOrder(log, {"[Windows Service] Initializing Windows service thread", kRunning,
                      "[Windows Service] unexpected control request #128",
                      "[Windows Service] Received stop signal, initiating graceful shutdown...",
                      "[SignalCheckService] shutdown successfully",
                      "[WindowsService] shutdown successfully", kShutdown});
  EXPECT_EQ(log.find("Running in console mode"), std::string::npos);
  using Status = std::array<uint32_t, 4>;
  // Control 128 leaves no entry of its own. Accepted controls fall to 0 once the stop is pending,
  // and the final SERVICE_STOPPED is sent by the dispatcher's ServiceMain after Execute returns.
  std::vector<Status> expected = {
      {SERVICE_START_PENDING, 0, 0, 0},
      {SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0},
      {SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0},  // interrogate
      {SERVICE_STOP_PENDING, 0, 0, 0},
      {SERVICE_STOPPED, 0, 0, 0}};
  EXPECT_EQ(ReportedStatus("TolvaMgr"), expected);

  // The error stream file is made by a service run and only ever appended to.
  ASSERT_TRUE(fs::exists(errors));
  std::ofstream(errors, std::ios::app) << "earlier run\n";
  ASSERT_EQ(simctl({"start", "TolvaMgr"}).exit_code, 0);
  ASSERT_TRUE(WaitForText(Log(), "[Windows Service] Initializing Windows service thread"));
  Finished stop = simctl({"stop", "TolvaMgr"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  // Exactly the marker: the first run had written nothing, and the second neither cut the file nor
  // added to it.
  EXPECT_EQ(ReadFileText(errors), "earlier run\n");
}

}  // namespace
}  // namespace tolvamgr::cmd
