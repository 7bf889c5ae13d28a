// Console control handlers over the terminal's signals. The signal handler
// only writes the signal number into a pipe; a watcher thread reads it and
// runs the registered handlers, which may block for as long as they like.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>

#include "sim/machine/machine.h"
#include "sim/win32/error_map.h"

namespace sim::win32 {
namespace {

struct ConsoleControl {
  std::mutex mu;
  std::vector<PHANDLER_ROUTINE> handlers;  // oldest first
  bool ignore_ctrl_c = false;
  bool watching = false;
  int pipe_fds[2] = {-1, -1};
};

ConsoleControl& Control() {
  static auto* control = new ConsoleControl();
  return *control;
}

int g_signal_pipe = -1;  // the write end, for the signal handler

void OnSignal(int signal_number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

// What Windows' default handler does: the process ends. Ending by the signal
// itself lets the parent tell it from an ordinary exit.
[[noreturn]] void EndAsBySignal(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), signal_number);
  _exit(128 + signal_number);
}

// How long a close event's handlers may hold the process.
constexpr auto kCloseGrace = std::chrono::seconds(5);

void Dispatch(int signal_number) {
  if (signal_number == SIGTERM) {
    std::thread([] {
      std::this_thread::sleep_for(kCloseGrace);
      EndAsBySignal(SIGTERM);
    }).detach();
  }
  const DWORD type = signal_number == SIGINT    ? CTRL_C_EVENT
                     : signal_number == SIGTERM ? CTRL_CLOSE_EVENT
                                                : CTRL_BREAK_EVENT;
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    ConsoleControl& c = Control();
    std::lock_guard<std::mutex> guard(c.mu);
    if (type == CTRL_C_EVENT && c.ignore_ctrl_c) return;
    handlers.assign(c.handlers.rbegin(), c.handlers.rend());
  }
  bool handled = false;
  for (PHANDLER_ROUTINE handler : handlers) {
    if (handler(type)) {
      handled = true;
      break;
    }
  }
  if (!handled || type == CTRL_CLOSE_EVENT) EndAsBySignal(signal_number);
}

void Watch(int read_fd) {
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Dispatch(byte);
  }
}

void SetDisposition(int signal_number, void (*disposition)(int)) {
  struct sigaction action {};
  action.sa_handler = disposition;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

// Called with the lock held, after every change. Ignoring Ctrl+C is a real
// SIG_IGN so that child processes inherit it, as on Windows.
bool ApplyLocked(ConsoleControl& c) {
  if (!c.watching && !c.handlers.empty()) {
    if (::pipe2(c.pipe_fds, O_CLOEXEC) != 0) return false;
    g_signal_pipe = c.pipe_fds[1];
    std::thread(Watch, c.pipe_fds[0]).detach();
    c.watching = true;
  }
  void (*on_event)(int) = c.watching ? OnSignal : SIG_DFL;
  SetDisposition(SIGINT, c.ignore_ctrl_c ? SIG_IGN : on_event);
  SetDisposition(SIGQUIT, on_event);
  SetDisposition(SIGTERM, on_event);
  return true;
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (auto fault = sim::Machine::Current().TakeFault("SetConsoleCtrlHandler", {}))
    return Fail(fault->error);
  ConsoleControl& c = Control();
  std::lock_guard<std::mutex> guard(c.mu);
  if (!handler) {
    c.ignore_ctrl_c = add != FALSE;
  } else if (add) {
    c.handlers.push_back(handler);
  } else {
    auto it = std::find(c.handlers.rbegin(), c.handlers.rend(), handler);
    if (it == c.handlers.rend()) return Fail(ERROR_INVALID_PARAMETER);
    c.handlers.erase(std::next(it).base());
  }
  if (!ApplyLocked(c)) {
    if (handler && add) c.handlers.pop_back();
    return FailFromErrno(errno);
  }
  return TRUE;
}
