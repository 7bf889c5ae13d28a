/*
 * Runs a real service process, the helper program, on a temporary machine and follows it from
 * start to stop. The fixture registers the helper with the path of a notes file; the helper writes
 * down its arguments and the controls it receives, and the tests read that file and the status log
 * to see what happened inside the other process. Since the two sides run at their own pace, the
 * tests poll for a state or a note before they go on. The cases cover a full run, a device
 * arrival, a process that isn't started as a service, and one that is killed.
 */
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include <dbt.h>

#include "sim/machine/machine.h"
#include "sim/win32/process_test_util.h"
#include "sim/win32/service_control.h"
#include "sim/win32/service_database.h"

namespace sim::win32 {
namespace {

// The same name appears as a narrow literal in the database calls and expected notes below; they
// must change together.
constexpr wchar_t kName[] = L"TolvaSimTest";

// A file that doesn't exist yet gives no lines, so callers can poll for it before the service has
// written anything.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The states the service itself reported, in order.
std::vector<uint32_t> ReportedStates() {
  std::vector<uint32_t> states;
  for (const auto& line : Lines(ServiceDatabase::Current().StatusLogPath("TolvaSimTest"))) {
    auto entry = nlohmann::json::parse(line);
    // The log also has entries written by others; only the service's own are kept. A state
    // reported twice in a row is listed twice.
    if (entry["by"] == "service") states.push_back(entry["state"]);
  }
  return states;
}

class ServiceRunTest : public TempMachineTest {
 protected:
  void SetUp() override {
    TempMachineTest::SetUp();
    notes_ = folder() / "notes.txt";
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    std::wstring path = L"\"" + HelperPath() + L"\" service " + notes_.wstring();
    svc_ = CreateServiceW(scm_, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                          nullptr, nullptr);
    ASSERT_NE(svc_, nullptr);
  }
  void TearDown() override {
    // Asked before the stop, because a stopped service reports process id 0 and there would be
    // nothing left to wait for.
    SERVICE_STATUS_PROCESS running{};
    QueryStatus(&running);  // the process to wait for
    SERVICE_STATUS status;
    // The result is ignored: in some tests the service has already stopped or never ran.
    ControlService(svc_, SERVICE_CONTROL_STOP, &status);
    WaitServiceStopped("TolvaSimTest", std::chrono::seconds(30));
    CloseServiceHandle(svc_);
    CloseServiceHandle(scm_);
    // A service reports itself stopped before its process has ended, and the
    // process still writes into the machine: the machine goes once it has.
    for (int i = 0; pid_ != 0 && ::kill(static_cast<pid_t>(pid_), 0) == 0 && i < 3000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TempMachineTest::TearDown();
  }
  // The service's status; keeps its process id while it has one.
  bool QueryStatus(SERVICE_STATUS_PROCESS* s) {
    DWORD needed = 0;
    bool ok = QueryServiceStatusEx(svc_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(s), sizeof(*s),
                                   &needed);
    // A 0 doesn't overwrite the id, so the last process stays known after the service has stopped.
    if (ok && s->dwProcessId != 0) pid_ = s->dwProcessId;
    return ok;
  }
  // Polls for up to 3000 * 10 ms, about 30 seconds, and returns the process id seen with the last
  // status, which is 0 for a stopped service.
  DWORD WaitForState(DWORD state) {
    SERVICE_STATUS_PROCESS s{};
    for (int i = 0; i < 3000; ++i) {
      // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void.
      EXPECT_TRUE(QueryStatus(&s));
      if (s.dwCurrentState == state) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s.dwCurrentState, state);
    return s.dwProcessId;
  }

  // Waits until the service has noted `line`.
  void WaitForNote(const std::string& line) {
    for (int i = 0; i < 3000; ++i) {
      // Reads the whole file again each time and compares full lines, so a half-written line
      // doesn't match.
      for (const auto& l : Lines(notes_)) {
        if (l == line) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no note " << line;
  }

  std::filesystem::path notes_;
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE svc_ = nullptr;
  DWORD pid_ = 0;  // the service's last process
};

TEST_F(ServiceRunTest, ServiceRunsReceivesControlsAndReportsItsStatesInOrder) {
  {
    // The service is started by another process, which has ended by the close of this block; the
    // service must go on without it.
    Child simctl;
    ASSERT_TRUE(StartChild(L"\"" + SimctlPath() + L"\" service start TolvaSimTest first second", simctl));
    std::string out = simctl.ReadAll();
    EXPECT_EQ(simctl.Wait(), 0u) << out;
  }
  EXPECT_NE(WaitForState(SERVICE_RUNNING), 0u);
  // The running state alone doesn't show that the helper has got as far as this note; waiting
  // keeps the order of the notes below fixed.
  WaitForNote("registered");
  EXPECT_FALSE(StartServiceW(svc_, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // The refused pause must not reach the handler either: no control 2 appears among the notes
  // below.
  EXPECT_FALSE(ControlService(svc_, SERVICE_CONTROL_PAUSE, &status));  // not accepted
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  // A broadcast record travels with its control.
  std::vector<uint8_t> record(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + 16 * sizeof(wchar_t));
  // The name takes 10 characters and a terminator, within the 16 extra ones reserved for it.
  auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
  broadcast->dbcc_size = static_cast<DWORD>(record.size());
  broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  std::wcscpy(broadcast->dbcc_name, LR"(\\?\test#1)");
  // Sent below the public API, because ControlService refuses control 11.
  ASSERT_EQ(SendServiceControl("TolvaSimTest", SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, record,
                               nullptr),
            0u);
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &status));
  // The service may or may not have finished stopping when the call returns, so both states are
  // right.
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(WaitServiceStopped("TolvaSimTest", std::chrono::seconds(30)));

  EXPECT_EQ(ReportedStates(), (std::vector<uint32_t>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING,
                                                      SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  // Control 4 is interrogate, 11 a device event (32772 is DBT_DEVICEREMOVECOMPLETE) and 1 stop.
  // Main runs on a thread of its own, while the controls arrive on the dispatcher's.
  EXPECT_EQ(Lines(notes_), (std::vector<std::string>{
                               "main TolvaSimTest first second other-thread session 0",
                               "registered",
                               "control 4 event 0 dispatcher-thread",
                               R"(control 11 event 32772 dispatcher-thread type 5 \\?\test#1)",
                               "control 1 event 0 dispatcher-thread",
                           }));
  EXPECT_FALSE(ControlService(svc_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  // The call failed, but the status is filled in all the same.
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
}

TEST_F(ServiceRunTest, DeviceArrivalReachesTheServiceHandler) {
  ASSERT_TRUE(StartServiceW(svc_, 0, nullptr)) << GetLastError();
  // The device may be added only after this note; an arrival before the registration wouldn't be
  // reported to the service.
  WaitForNote("registered");
  // A disk appears: another process of the machine (this test) changes the
  // device tree, and the service process's registration reports it.
  const std::string link = "\\\\?\\scsi#disk&ven_test#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  Device disk;
  disk.instance_id = "SCSI\\DISK&VEN_TEST\\1";
  disk.class_guid = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
  disk.kind = "disk";
  disk.interfaces.push_back(DeviceInterface{"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}", link, true});
  Machine::Current().AddDevice(disk);
  // 32768 is DBT_DEVICEARRIVAL and type 5 a device interface; the link must arrive exactly as the
  // device lists it.
  WaitForNote("control 11 event 32768 dispatcher-thread type 5 " + link);
}

TEST_F(ServiceRunTest, ProcessNotStartedAsTheServiceCannotConnect) {
  // From a console, and with the marker of a start that is not in progress
  // (what a child of the service inherits).
  std::wstring stale = std::wstring(L"TOLVA_SIM_SERVICE=TolvaSimTest") + L'\0' +
                       L"TOLVA_SIM_SERVICE_TOKEN=0123" + L'\0' + L'\0';
  // A null environment lets the child inherit this process's own; the other is a block of
  // null-terminated entries closed by an extra null. Both must fail alike with 1063,
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
  for (LPVOID environment : {static_cast<LPVOID>(nullptr), static_cast<LPVOID>(stale.data())}) {
    Child child;
    ASSERT_TRUE(StartChild(L"\"" + HelperPath() + L"\" service " + notes_.wstring(), child, true, environment));
    EXPECT_EQ(child.ReadAll(), "dispatcher error 1063 session 1\n");
    EXPECT_EQ(child.Wait(), 2u);
  }
}

TEST_F(ServiceRunTest, ServiceProcessThatDiesIsSeenStopped) {
  ASSERT_TRUE(StartServiceW(svc_, 0, nullptr)) << GetLastError();
  DWORD pid = WaitForState(SERVICE_RUNNING);
  // SIGKILL gives the service no chance to report, so the stopped state and the exit code below
  // must come from someone noticing that its process is gone.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  WaitForState(SERVICE_STOPPED);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(svc_, &status));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  // It can be started again.
  ASSERT_TRUE(StartServiceW(svc_, 0, nullptr)) << GetLastError();
  // Waits for the second process to run, so that TearDown has a running service to stop and the
  // right process to wait for.
  WaitForState(SERVICE_RUNNING);
}

}  // namespace
}  // namespace sim::win32
