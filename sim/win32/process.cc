// Child processes: CreateProcessW over posix_spawn, and process handles that
// a watcher thread signals when the child ends.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "sim/machine/machine.h"
#include "sim/machine/utf.h"
#include "sim/win32/command_line.h"
#include "sim/win32/error_map.h"
#include "sim/win32/handle_table.h"
#include "sim/win32/io_object.h"
#include "sim/win32/process_spawn.h"
#include "sim/win32/program_path.h"
#include "sim/win32/text.h"

namespace sim::win32 {
namespace {

// Stands for the calling process itself and has no entry of its own in the handle table, so calls
// that accept it must test for it before they look a handle up.
HANDLE PseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// A child as seen through its handles. It goes from running to exited once, under
// DispatcherMutex(), and WatchExit makes that change. The watcher shares ownership, so the pidfd
// stays open at least until the child has been waited for.
class ProcessObject : public KernelObject {
 public:
  // `pidfd` refers to the child for good, even once its pid is reused.
  ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ProcessObject() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return exited_; }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

  // Under DispatcherMutex().
  bool exited_locked() const { return exited_; }
  DWORD exit_code_locked() const { return exited_ ? exit_code_ : STILL_ACTIVE; }
  // Must be set before the kill: the wait status of a killed child names only the signal, so the
  // wanted exit code has to be remembered here.
  void SetTerminateCodeLocked(DWORD code) {
    terminated_ = true;
    terminate_code_ = code;
  }
  void ExitedLocked(int status) {
    exited_ = true;
    exit_code_ = ExitCodeOf(status);
  }

 private:
  // A normal exit comes first, even after a terminate request, since the child may have ended by
  // itself before the signal came. Its code is only the low 8 bits, so exit(300) reads as 44. A
  // requested code comes next, then one chosen by signal.
  DWORD ExitCodeOf(int status) const {
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    if (terminated_) return terminate_code_;
    switch (WTERMSIG(status)) {
      case SIGINT:
      case SIGQUIT:
        return STATUS_CONTROL_C_EXIT;
      case SIGSEGV:
      case SIGBUS:
        return STATUS_ACCESS_VIOLATION;
      case SIGABRT:
        return 3;
      default:
        return 1;
    }
  }

  const pid_t pid_;
  const int pidfd_;
  bool exited_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
  bool terminated_ = false;
  DWORD terminate_code_ = 0;
};

// Runs on a thread of its own for each child and is the one place that reaps it. The blocking wait
// is done without the lock, which is taken only to store the result and wake waiters. The by-value
// pointer keeps the object alive after its handles are closed.
void WatchExit(std::shared_ptr<ProcessObject> process) {
  int status = 0;
  while (::waitpid(process->pid(), &status, 0) < 0) {
    // An interrupted wait is tried again. For other errors a status is made up: the exit code sits
    // in bits 8 to 15, and zero low bits mean a normal exit.
    if (errno != EINTR) {
      status = 1 << 8;  // cannot be waited for: counts as exit code 1
      break;
    }
  }
  std::lock_guard<std::mutex> guard(DispatcherMutex());
  process->ExitedLocked(status);
  SignalChangedLocked();
}

// The block is a run of terminated strings closed by an empty one: A=1, B=2 and then an empty
// string give two entries. Each step passes over the terminator, and a block that starts with the
// empty string gives none.
std::vector<std::string> EnvironmentBlock(LPVOID block, bool unicode) {
  std::vector<std::string> env;
  if (unicode) {
    for (auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1) env.push_back(Narrow(p));
  } else {
    for (auto* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1) env.emplace_back(p);
  }
  return env;
}

// The descriptor a child gets for one standard handle.
int ChildDescriptor(HANDLE handle, bool must_be_inheritable) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return -1;
  if (must_be_inheritable && !HandleInheritable(handle)) return -1;
  return DescriptorOf(handle);
}


}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

// Finds the program, describes the child in a SpawnSpec, spawns it, and only then makes the
// handles, so a failure on the way leaves `info` untouched.
BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                           LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD flags,
                           LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup,
                           LPPROCESS_INFORMATION info) {
  if (!startup || !info || (!application_name && !command_line)) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring line = command_line ? command_line : L"";
  if (line.empty()) line = L"\"" + std::wstring(application_name) + L"\"";
  sim::Machine& machine = sim::Machine::Current();
  if (auto fault = machine.TakeFault("CreateProcessW", {Narrow(line.c_str())})) return Fail(fault->error);
  if (flags & CREATE_SUSPENDED) return Fail(ERROR_NOT_SUPPORTED);

  std::optional<std::filesystem::path> program;
  if (application_name) {
    program = FindProgram(application_name);
  } else {
    // With no application name the program has to be found in the command line, where an unquoted
    // path with spaces can be cut in several places; the callback tells which candidates exist.
    ProgramSplit split =
        SplitProgram(line, [](const std::wstring& p) { return FindProgram(p).has_value(); });
    program = FindProgram(split.program);
  }
  if (!program) return Fail(ERROR_FILE_NOT_FOUND);

  SpawnSpec spec;
  spec.program = program->string();
  for (const auto& a : SplitCommandLine(line)) spec.argv.push_back(sim::WideToUtf8(a));
  // A program expects its own name as the first argument, so the list is never left empty.
  if (spec.argv.empty()) spec.argv.push_back(spec.program);
  // Tells the child which machine folder to use. The path is made absolute because the child may
  // start in another directory.
  const std::string machine_variable =
      "TOLVA_SIM_MACHINE=" + std::filesystem::absolute(machine.folder()).string();
  if (environment) {
    spec.env = EnvironmentBlock(environment, flags & CREATE_UNICODE_ENVIRONMENT);
    // Added to the caller's own block as well, which need not name the machine.
    spec.env.push_back(machine_variable);
  } else {
    spec.env = EnvironmentWith({machine_variable});
  }
  if (current_directory) spec.cwd = HostPathOf(current_directory).string();
  spec.new_process_group = (flags & CREATE_NEW_PROCESS_GROUP) != 0;

  HANDLE std_handles[3];
  bool explicit_handles = (startup->dwFlags & STARTF_USESTDHANDLES) != 0;
  if (explicit_handles) {
    std_handles[0] = startup->hStdInput;
    std_handles[1] = startup->hStdOutput;
    std_handles[2] = startup->hStdError;
  } else {
    std_handles[0] = GetStdHandle(STD_INPUT_HANDLE);
    std_handles[1] = GetStdHandle(STD_OUTPUT_HANDLE);
    std_handles[2] = GetStdHandle(STD_ERROR_HANDLE);
  }
  for (int i = 0; i < 3; ++i) {
    // Handles named in `startup` are passed only if inheritance is on and the handle itself is
    // inheritable. This process's own standard handles are passed without either condition.
    spec.std_fds[i] = explicit_handles && !inherit_handles ? -1 : ChildDescriptor(std_handles[i], explicit_handles);
  }

  SpawnResult spawned = Spawn(spec);
  if (spawned.error != 0) return Fail(WinErrorFromSpawnErrno(spawned.error));

  // Opened before anyone can reap the child, so it names this child.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0));
  auto process = std::make_shared<ProcessObject>(spawned.pid, pidfd);
  // The watcher reaps the child, so it must not start before the pidfd is open. Nobody joins it;
  // it ends with the child.
  std::thread(WatchExit, process).detach();
  info->hProcess = AddHandle(process, process_attributes && process_attributes->bInheritHandle);
  // Both handles refer to the same object, so a wait on the thread handle also ends when the
  // process does. Each has to be closed.
  info->hThread = AddHandle(process, thread_attributes && thread_attributes->bInheritHandle);
  info->dwProcessId = static_cast<DWORD>(spawned.pid);
  info->dwThreadId = static_cast<DWORD>(spawned.pid);  // the main thread's id is the process id
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE handle, LPDWORD exit_code) {
  if (!exit_code) return Fail(ERROR_INVALID_PARAMETER);
  if (handle == PseudoHandle()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  auto process = LookupHandleAs<ProcessObject>(handle);
  if (!process) return Fail(ERROR_INVALID_HANDLE);
  // The lock keeps the exited flag and the code together; until the watcher has stored the end,
  // the answer is STILL_ACTIVE.
  std::lock_guard<std::mutex> guard(DispatcherMutex());
  *exit_code = process->exit_code_locked();
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE handle, UINT exit_code) {
  // ExitProcess does not return, so the pseudo handle never reaches the lookup.
  if (handle == PseudoHandle()) ExitProcess(exit_code);
  auto process = LookupHandleAs<ProcessObject>(handle);
  if (!process) return Fail(ERROR_INVALID_HANDLE);
  // Held from the check to the signal, so the watcher cannot record the exit before the requested
  // code is in place.
  std::lock_guard<std::mutex> guard(DispatcherMutex());
  if (process->exited_locked()) return Fail(ERROR_ACCESS_DENIED);
  process->SetTerminateCodeLocked(exit_code);
  // The pidfd is preferred because it cannot come to mean another process; the plain pid serves
  // when none could be opened.
  if (process->pidfd() >= 0) {
    ::syscall(SYS_pidfd_send_signal, process->pidfd(), SIGKILL, nullptr, 0);
  } else {
    ::kill(process->pid(), SIGKILL);
  }
  // Success means the signal was sent, not that the child is gone; callers who need that wait on
  // the handle.
  return TRUE;
}

HANDLE WINAPI GetCurrentProcess() { return PseudoHandle(); }

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

// On Linux the main thread's id equals the process id, which agrees with the dwThreadId that
// CreateProcessW reports.
DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

VOID WINAPI ExitProcess(UINT exit_code) {
  // _exit skips exit handlers and does not write out stdio buffers, so pending output would be
  // lost without this flush.
  std::fflush(nullptr);
  _exit(static_cast<int>(exit_code));
}
