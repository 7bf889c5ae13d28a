/*
 * Checks argument parsing in-process, and the whole uninstall by running the real program against
 * a simulated machine. Each UninstallTest case gets a fresh ProductMachine, changes it if needed,
 * runs the program through Uninst, then compares exit code and output lines and looks at what is
 * left on the machine. The child process is given the machine's folder in an environment variable,
 * so both processes work on the same state. Cases that need a running engine start it before the
 * run.
 */
#include "setup/uninstall.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/setup_fixture.h"
#include "sim/win32/driver_package.h"

namespace {

using setup_test::ProductMachine;
using ::testing::ElementsAre;

// `expected` is filled by position, so its numbers follow the order in which UninstallOptions
// declares its fields.
struct Parsed {
  std::vector<std::wstring> words;
  UninstallOptions expected;
};

bool Same(const UninstallOptions& a, const UninstallOptions& b) {
  return a.SelectController == b.SelectController && a.SelectVirtualNvme == b.SelectVirtualNvme &&
         a.SelectNvme == b.SelectNvme && a.SelectTolvaNvme == b.SelectTolvaNvme &&
         a.SelectDirectIo == b.SelectDirectIo && a.AnySelected == b.AnySelected &&
         a.Upgrade == b.Upgrade;
}

TEST(ParseUninstallArgsTest, RecognisesWholeWordsInAnyCase) {
  //                                   ctl vnv nvm tnv dio any upg
  const Parsed cases[] = {
      {{L"controller"}, {1, 0, 0, 0, 0, 1, 0}},
      {{L"Virtual-NVMe"}, {0, 1, 0, 0, 0, 1, 0}},
      {{L"NVME"}, {0, 0, 1, 0, 0, 1, 0}},
      {{L"tolvanvme"}, {0, 0, 0, 1, 0, 1, 0}},
      {{L"directio", L"nvme"}, {0, 0, 1, 0, 1, 1, 0}},
      {{L"all"}, {1, 1, 1, 1, 1, 1, 0}},
      {{L"all", L"upgrade"}, {1, 1, 1, 1, 1, 1, 0}},  // the scan ends at all
      {{L"upgrade", L"all"}, {1, 1, 1, 1, 1, 1, 1}},
      {{L"UPGRADE"}, {1, 1, 1, 1, 1, 1, 1}},
      {{L"--all", L"nvme1"}, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Parsed& c : cases) {
    // The argument pointers refer to the strings in c.words, which outlive the call. No null
    // pointer ends the array; the parser goes by the count.
    std::vector<wchar_t*> argv{const_cast<wchar_t*>(L"TolvaUninst.exe")};
    for (const auto& w : c.words) argv.push_back(const_cast<wchar_t*>(w.c_str()));
    UninstallOptions got;
    ASSERT_TRUE(ParseUninstallArgs(static_cast<int>(argv.size()), argv.data(), got));
    EXPECT_TRUE(Same(got, c.expected)) << sim::WideToUtf8(c.words[0]);
  }
  UninstallOptions none;
  wchar_t* program[] = {const_cast<wchar_t*>(L"TolvaUninst.exe")};
  EXPECT_FALSE(ParseUninstallArgs(1, program, none));
}

struct Result {
  // -1 stands for a program that could not be run or did not exit normally.
  int exit_code = -1;
  std::vector<std::string> lines;
};

class UninstallTest : public ::testing::Test {
 protected:
  // Runs the real program against the fixture machine.
  Result Uninst(const std::string& args, const std::string& env = "") {
    // The variables are set for this one command, and error output is merged into the lines. `env`
    // takes further NAME=value settings, and `args` is split by the shell, so "directio nvme"
    // arrives as two words.
    std::string command = "TOLVA_SIM_MACHINE='" + m_.folder().string() + "' " + env + " '" +
                          TOLVA_UNINST_PATH + "' " + args + " 2>&1";
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    char line[4096];
    while (pipe && fgets(line, sizeof line, pipe)) {
      std::string text = line;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      r.lines.push_back(text);
    }
    int status = pipe ? pclose(pipe) : -1;
    // If popen failed, the status is -1, which does not count as a normal exit, so the code stays
    // -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  bool Has(const std::string& id) { return m_.machine().FindDevice(id).has_value(); }
  std::string DriverOf(int controller) {
    return m_.machine().FindDevice(ProductMachine::ControllerId(controller))->driver.description;
  }
  bool ServiceExists(const wchar_t* name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return s != nullptr;
  }
  // Gives 0 when the service does not exist, which equals neither SERVICE_STOPPED (1) nor
  // SERVICE_RUNNING (4).
  DWORD EngineState() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, L"TolvaServer", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    if (s) QueryServiceStatus(s, &status);
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return status.dwCurrentState;
  }
  void StartEngine() {
    notes_ = m_.folder() / "notes.txt";
    // The program path is quoted so that spaces in it do not split the command line.
    m_.AddEngineService(L"\"" + sim::Utf8ToWide(SIM_TEST_SERVICE_PATH) + L"\" service " +
                        notes_.wstring());
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceW(scm, L"TolvaServer", SERVICE_ALL_ACCESS);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    // Starting is asynchronous, so the state is polled up to 3000 times at 10 ms, about 30
    // seconds.
    for (int i = 0; i < 3000 && EngineState() != SERVICE_RUNNING; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(EngineState(), static_cast<DWORD>(SERVICE_RUNNING));
  }
  // Stops the service directly rather than through the program, and polls with the same limit as
  // StartEngine.
  void StopEngine() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceW(scm, L"TolvaServer", SERVICE_ALL_ACCESS);
    SERVICE_STATUS status;
    ControlService(s, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    for (int i = 0; i < 3000 && EngineState() != SERVICE_STOPPED; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ProductMachine m_;
  std::filesystem::path notes_;
};

// Full output of a run that selects everything and has no failure, in step order; a failure line
// would break the comparison.
const std::vector<std::string> kAllLines = {
    "Stop TolvaServer Service...", "Remove tolvanvme...",       "Remove pci-nvme...",
    "Remove virtual-nvme...",      "Remove tolvacontroller...", "Remove DirectIo...",
    "Cleanup Driver Store...",
};

TEST_F(UninstallTest, AllTakesTheProductOffTheMachine) {
  StartEngine();
  Result r = Uninst("all");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.lines, kAllLines);
  EXPECT_EQ(EngineState(), static_cast<DWORD>(SERVICE_STOPPED));
  // Present controllers stay as devices; 2 and 3 are absent and so are removed.
  EXPECT_TRUE(Has(ProductMachine::ControllerId(0)));
  EXPECT_TRUE(Has(ProductMachine::ControllerId(1)));
  EXPECT_FALSE(Has(ProductMachine::ControllerId(2)));
  EXPECT_FALSE(Has(ProductMachine::ControllerId(3)));
  EXPECT_FALSE(Has("ROOT\\SCSIADAPTER\\0000"));
  EXPECT_FALSE(Has("ROOT\\SYSTEM\\0000"));
  EXPECT_FALSE(ServiceExists(L"DIRECTIO"));
  EXPECT_FALSE(std::filesystem::exists(m_.HostFile("Windows/System32/drivers/DirectIO.sys")));
  EXPECT_THAT(m_.Packages(), ElementsAre("stornvme.inf"));
  // The present controllers lost their package and are back on the inbox driver.
  EXPECT_EQ(DriverOf(0), "Standard NVM Express Controller");
}

TEST_F(UninstallTest, UpgradeParksPresentControllersOnThePlaceholder) {
  // The engine service is not installed here, which counts as stopped.
  Result r = Uninst("upgrade");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.lines, kAllLines);
  EXPECT_EQ(DriverOf(0), "Tolva DummyNVMe Controller");
  EXPECT_EQ(DriverOf(1), "Tolva DummyNVMe Controller");
  EXPECT_FALSE(Has(ProductMachine::ControllerId(2)));
  // The placeholder's description is not among those cleaned up, so its package survives the store
  // cleanup of the same run.
  EXPECT_THAT(m_.Packages(), ElementsAre("stornvme.inf", "oem8.inf"));
  // The placeholder is added by both controller steps (published once); once
  // parked, a controller carries the placeholder's description, so the
  // second step finds it no more.
  int binds = 0, copies = 0;
  // rfind with position 0 tests for a prefix, and each match adds 1.
  for (const auto& line : sim::win32::ReadJournal()) {
    binds += line.rfind("DiInstallDevice ", 0) == 0;
    copies += line.rfind("SetupCopyOEMInfW ", 0) == 0;
  }
  EXPECT_EQ(binds, 2);
  EXPECT_EQ(copies, 2);
}

TEST_F(UninstallTest, StepsKeepTheirOrderWhateverTheWordOrder) {
  Result r = Uninst("directio nvme");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Stop TolvaServer Service...", "Remove pci-nvme...",
                                               "Remove DirectIo...", "Cleanup Driver Store..."}));
  // Without upgrade the present controllers are not touched by the step.
  EXPECT_TRUE(Has(ProductMachine::ControllerId(0)));
  // Its description differs in case from the one the nvme step looks for, so this also shows that
  // the match ignores case.
  EXPECT_FALSE(Has(ProductMachine::ControllerId(2)));
  // A second run finds nothing left to do and nothing to fail.
  r = Uninst("directio");
  EXPECT_EQ(r.exit_code, 0);
  // There is no cleanup line, because the DirectIO step contributes no driver description.
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"Stop TolvaServer Service...", "Remove DirectIo..."}));
}

TEST_F(UninstallTest, UsageAndUnknownWords) {
  Result r = Uninst("");
  EXPECT_EQ(r.exit_code, 160);
  ASSERT_EQ(r.lines.size(), 7u);
  EXPECT_EQ(r.lines[0], "Usage: TolvaUninst.exe [driver_name]|[all]");
  EXPECT_EQ(r.lines[6], "      to uninstall all TOLVA drivers, type command : TolvaUninst.exe all");
  r = Uninst("--all nvme1");
  // Unknown words select nothing, so the program succeeds without printing or stopping the engine.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.lines.empty());
}

TEST_F(UninstallTest, WithoutAdministratorRightsNothingChanges) {
  // A full copy taken before the run, so it does not follow later changes.
  auto before = *m_.machine().State();
  Result r = Uninst("all", "TOLVA_SIM_ELEVATED=0");
  EXPECT_EQ(r.exit_code, 5);
  // The first line is printed before the service manager refuses access, so it does appear.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Stop TolvaServer Service..."}));
  EXPECT_EQ((*m_.machine().State())["devices"], before["devices"]);
  EXPECT_EQ((*m_.machine().State())["driver_store"], before["driver_store"]);
  EXPECT_TRUE(ServiceExists(L"DIRECTIO"));
}

TEST_F(UninstallTest, AServiceThatWillNotStopLeavesEveryDevice) {
  StartEngine();
  // Makes the stop request fail, so the service is still running when the program checks it.
  m_.machine().AddFault({"ControlService", "TolvaServer", {}, ERROR_SERVICE_CANNOT_ACCEPT_CTRL});
  auto before = *m_.machine().State();
  Result r = Uninst("all", "TOLVA_SVCLIB_WAIT_MS=200");
  EXPECT_EQ(r.exit_code, kExitServiceRunning);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"Stop TolvaServer Service...",
                                      "TolvaServer Service did not stop; nothing was removed"}));
  EXPECT_EQ((*m_.machine().State())["devices"], before["devices"]);
  EXPECT_TRUE(ServiceExists(L"DIRECTIO"));
  // The fault has to go first, since StopEngine uses the same ControlService call.
  m_.machine().ClearFaults();
  StopEngine();
}

TEST_F(UninstallTest, AFailedRemovalEndsNonZeroWithItsLine) {
  m_.machine().AddFault(
      {"SetupDiRemoveDevice", ProductMachine::ControllerId(3), {}, ERROR_ACCESS_DENIED});
  Result r = Uninst("tolvanvme");
  EXPECT_EQ(r.exit_code, kExitStepFailed);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "Stop TolvaServer Service...", "Remove tolvanvme...",
                         "Remove device " + ProductMachine::ControllerId(3) + " failed",
                         "Cleanup Driver Store..."}));
  // One failed removal ends neither the loop nor the run: controller 2 is still removed and the
  // cleanup still follows.
  EXPECT_FALSE(Has(ProductMachine::ControllerId(2)));
  EXPECT_TRUE(Has(ProductMachine::ControllerId(3)));
}

}  // namespace
