// Fixtures of the service and process tests: a fresh machine per test, and
// the helper program started with its output in a pipe.

#ifndef TOLVA_SIM_WIN32_PROCESS_TEST_UTIL_H_
#define TOLVA_SIM_WIN32_PROCESS_TEST_UTIL_H_

#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "sim/machine/test_machine.h"

namespace sim::win32 {

// Path of the helper program (sim/win32/test_service_main.cc), from the build.
inline std::wstring HelperPath() {
  std::string path = SIM_TEST_SERVICE_PATH;
  return std::wstring(path.begin(), path.end());
}
inline std::wstring SimctlPath() {
  std::string path = SIMCTL_PATH;
  return std::wstring(path.begin(), path.end());
}

class TempMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_ = std::make_unique<TestMachine>(); }
  void TearDown() override { machine_.reset(); }
  const std::filesystem::path& folder() const { return machine_->folder(); }

 private:
  std::unique_ptr<TestMachine> machine_;
};

// A child started with its standard output in a pipe.
struct Child {
  HANDLE process = nullptr;
  HANDLE output = nullptr;  // read end
  DWORD pid = 0;

  // Reads until the pipe has no writer left.
  std::string ReadAll() {
    std::string out;
    char buffer[64];
    DWORD n = 0;
    while (ReadFile(output, buffer, sizeof(buffer), &n, nullptr) && n > 0) out.append(buffer, n);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    return out;
  }
  // Reads up to and including the next line break.
  std::string ReadLine() {
    std::string line;
    char c;
    DWORD n = 0;
    while (ReadFile(output, &c, 1, &n, nullptr) && n == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  DWORD Wait() {
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
  }
  ~Child() {
    if (process) CloseHandle(process);
    if (output) CloseHandle(output);
  }
};

// Starts `command_line` with standard output in a new pipe. `inherit_pipe`
// false makes the write end non-inheritable (so the child must not get it).
inline bool StartChild(const std::wstring& command_line, Child& child, bool inherit_pipe = true,
                       LPVOID environment = nullptr) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, inherit_pipe ? TRUE : FALSE};
  HANDLE write_end = nullptr;
  if (!CreatePipe(&child.output, &write_end, &sa, 0)) return false;
  SetHandleInformation(child.output, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = write_end;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line;
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                           environment, nullptr, &si, &pi);
  DWORD error = GetLastError();
  CloseHandle(write_end);
  if (!ok) {
    SetLastError(error);
    return false;
  }
  CloseHandle(pi.hThread);
  child.process = pi.hProcess;
  child.pid = pi.dwProcessId;
  return true;
}

// Starts this test binary again to run only `child_test` (a DISABLED_ half),
// on the machine in `folder`. The child's pid, or -1 when it could not start.
inline pid_t SpawnChildTest(const std::string& child_test, const std::filesystem::path& folder) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string env = "SIM_WIN32_TEST_CHILD_MACHINE=" + folder.string();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + child_test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid;
  return posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_PROCESS_TEST_UTIL_H_
