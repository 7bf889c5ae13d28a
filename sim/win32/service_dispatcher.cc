/*
 * Runs the service side of a service process: StartServiceCtrlDispatcherW claims the start
 * recorded in the database, runs the service main function on its own thread and serves controls
 * on the calling thread until the service has stopped. Requests reach that thread through a
 * socket, which gets the handler's answer, or through a queue in the one ServiceProcess object
 * that the calls share. A handler must be registered before SetServiceStatus accepts the handle,
 * and reporting SERVICE_STOPPED is what lets the dispatcher end.
 */
#include "sim/win32/service_dispatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/machine/utf.h"
#include "sim/win32/device_notify.h"
#include "sim/win32/error_map.h"
#include "sim/win32/service_channel.h"
#include "sim/win32/service_control.h"
#include "sim/win32/service_database.h"

namespace sim::win32 {
namespace {

// How long the dispatcher waits, once the service reported SERVICE_STOPPED,
// for the service main function to return before it returns itself.
constexpr auto kMainReturnGrace = std::chrono::seconds(30);

// The one service of this process.
struct ServiceProcess {
  // Guards the members below. It is not recursive, so it must be free while a handler runs, since
  // a handler may call SetServiceStatus, which takes it.
  std::mutex mu;
  std::condition_variable changed;
  bool dispatcher_started = false;
  std::string name;  // as recorded in the service database
  bool own_process = true;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  bool stopped = false;  // SERVICE_STOPPED was reported
  bool main_returned = false;
  std::deque<ControlRequest> posted;
  int wake_fd = -1;
};

ServiceProcess& Process() {
  static auto* process = new ServiceProcess();
  return *process;
}

// The status handle: the address of a private object, so no other pointer
// can pass for it.
SERVICE_STATUS_HANDLE StatusHandle() {
  static int token;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&token);
}

// The eventfd keeps a count, so a wake sent before the dispatcher reaches poll is not lost, and
// several wakes merge into one. The reader must therefore look at the shared state itself and not
// count wakes.
void Wake(ServiceProcess& p) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(p.wake_fd, &one, sizeof(one));
}

// Claims the start recorded for this process: the token in the environment
// must be the one of the start in progress, and nobody may have claimed it.
uint32_t Connect(const std::string& name, const std::string& token) {
  const int64_t pid = ::getpid();
  const uint64_t start = ProcessStartTime(pid);
  return ServiceDatabase::Current().Update(name, "scm", [&](ServiceRecord& r) -> uint32_t {
    // The test and the claim happen in one locked update, so of two processes with the same token
    // only the first gets through. A child that inherits the service's environment finds connected
    // already set.
    if (r.start_token.empty() || r.start_token != token || r.connected ||
        r.current_state != SERVICE_START_PENDING) {
      return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    }
    r.connected = true;
    r.pid = pid;
    r.process_start = start;
    return 0;
  });
}

DWORD RunHandler(ServiceProcess& p, const ControlRequest& request) {
  LPHANDLER_FUNCTION_EX handler;
  LPVOID context;
  {
    std::lock_guard<std::mutex> guard(p.mu);
    handler = p.handler;
    context = p.context;
  }
  if (!handler) {
    return request.control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR
                                                          : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  std::vector<uint8_t> data = request.data;  // the handler may keep writing into it
  return handler(request.control, request.event_type, data.empty() ? nullptr : data.data(),
                 context);
}

// Serves controls until the service has stopped and its main function returned.
void ServeControls(ServiceProcess& p, ControlListener& listener) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(p.mu);
      if (p.stopped && p.main_returned) return;
      // Once stopped, no more controls are served; the main function gets up to 30 seconds to
      // return. If it returns without reporting SERVICE_STOPPED, neither test holds and controls
      // go on being served.
      if (p.stopped) {
        p.changed.wait_for(lock, kMainReturnGrace, [&] { return p.main_returned; });
        return;
      }
    }
    // There is no time-out, so code that sets stopped or main_returned or adds to posted must also
    // call Wake, or this thread sleeps on.
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {p.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(p.wake_fd, &count, sizeof(count));
    }
    for (;;) {
      ControlRequest request;
      {
        std::lock_guard<std::mutex> guard(p.mu);
        // The lock covers only taking one request, so handlers run without it and may post further
        // controls, which this loop also picks up.
        if (p.posted.empty()) break;
        request = std::move(p.posted.front());
        p.posted.pop_front();
      }
      RunHandler(p, request);
    }
    if (fds[0].revents & POLLIN) {
      if (auto connection = listener.Accept())
        connection->Reply(RunHandler(p, connection->request()));
    }
  }
}

}  // namespace

bool IsServiceStatusHandle(SERVICE_STATUS_HANDLE handle) {
  if (handle != StatusHandle()) return false;
  ServiceProcess& p = Process();
  std::lock_guard<std::mutex> guard(p.mu);
  return p.handler != nullptr;
}

bool PostServiceControl(SERVICE_STATUS_HANDLE handle, DWORD control, DWORD event_type,
                        const void* data, size_t size) {
  if (handle != StatusHandle()) return false;
  ServiceProcess& p = Process();
  std::lock_guard<std::mutex> guard(p.mu);
  // With dispatcher_started set, wake_fd is open, because a failed connect clears both under this
  // same lock. A result of true means queued, not handled.
  if (!p.dispatcher_started || p.stopped) return false;
  ControlRequest request{control, event_type, {}};
  if (size > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    request.data.assign(bytes, bytes + size);
  }
  p.posted.push_back(std::move(request));
  Wake(p);
  return true;
}

}  // namespace sim::win32

using namespace sim::win32;
using sim::EqualsIgnoreCase;
using sim::Utf8ToWide;
using sim::WideToUtf8;

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (InjectedServiceFault("StartServiceCtrlDispatcherW", "")) return FALSE;
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  ServiceProcess& p = Process();
  {
    std::lock_guard<std::mutex> guard(p.mu);
    if (p.dispatcher_started) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  const char* name_env = std::getenv(kServiceNameVariable);
  const char* token_env = std::getenv(kServiceTokenVariable);
  if (!name_env || !token_env) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  ServiceDatabase& db = ServiceDatabase::Current();
  auto record = db.Find(name_env);
  if (!record) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  // A process of its own serves its one service whatever name its table
  // gives; a shared process must name it.
  const bool own_process = (record->service_type & SERVICE_WIN32_OWN_PROCESS) != 0;
  const SERVICE_TABLE_ENTRYW* entry = nullptr;
  for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName; ++e) {
    if (EqualsIgnoreCase(WideToUtf8(e->lpServiceName), record->name)) entry = e;
  }
  if (!entry && own_process) entry = table;
  if (!entry) return Fail(ERROR_SERVICE_NOT_IN_EXE);

  // The control socket must exist before Connect: once the claim is recorded, StartServiceProcess
  // can return and a control may follow at once.
  auto listener = ControlListener::Listen(db.ControlSocketPath(record->name));
  if (!listener) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  {
    std::lock_guard<std::mutex> guard(p.mu);
    p.dispatcher_started = true;
    p.name = record->name;
    p.own_process = own_process;
    p.wake_fd = wake_fd;
  }
  // If the claim fails, the state set above is taken back, so a later call is not refused as
  // already running.
  if (uint32_t err = Connect(record->name, token_env); err != 0) {
    std::lock_guard<std::mutex> guard(p.mu);
    p.dispatcher_started = false;
    ::close(wake_fd);
    p.wake_fd = -1;
    return Fail(err);
  }

  // Device events for registrations of this service join its controls.
  SetServiceDeviceEventSink([](HANDLE recipient, DWORD event_type,
                               std::shared_ptr<std::vector<uint8_t>> broadcast) {
    PostServiceControl(static_cast<SERVICE_STATUS_HANDLE>(recipient), SERVICE_CONTROL_DEVICEEVENT,
                       event_type, broadcast ? broadcast->data() : nullptr,
                       broadcast ? broadcast->size() : 0);
  });

  // The service main function runs on a thread of its own, with the service
  // name and the start arguments; this thread serves the controls.
  std::vector<std::wstring> args{Utf8ToWide(record->name)};
  if (auto now = db.Find(record->name)) {
    for (const auto& a : now->start_args) args.push_back(Utf8ToWide(a));
  }
  // args is captured by value because the thread may outlive this call, and argv points into that
  // copy. A service "Foo" started with "a" and "b" gets a count of 3 and four pointers, the last
  // null.
  auto main_thread = std::make_shared<std::thread>([&p, entry, args]() mutable {
    std::vector<LPWSTR> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    entry->lpServiceProc(static_cast<DWORD>(args.size()), argv.data());
    std::lock_guard<std::mutex> guard(p.mu);
    p.main_returned = true;
    // The two signals reach the two places where ServeControls can wait: changed ends its wait for
    // the main function, Wake ends its poll.
    p.changed.notify_all();
    Wake(p);
  });
  ServeControls(p, *listener);
  bool returned;
  {
    std::lock_guard<std::mutex> guard(p.mu);
    returned = p.main_returned;
  }
  // A std::thread that is still joinable when destroyed ends the program, so a main function that
  // outlasted the grace time is detached.
  if (returned) {
    main_thread->join();
  } else {
    main_thread->detach();
  }
  return TRUE;
}

BOOL WINAPI ProcessIdToSessionId(DWORD pid, DWORD* session) {
  if (!session) return Fail(ERROR_INVALID_PARAMETER);
  // Session 1 is the answer for ordinary processes and 0 for services; a pid that is gone is an
  // error.
  if (ProcessStartTime(pid) == 0) return Fail(ERROR_INVALID_PARAMETER);
  *session = 1;
  if (pid == static_cast<DWORD>(::getpid())) {
    // This process: started for a service when the start it carries the
    // token of is in progress or was claimed by this very process.
    const char* name = std::getenv(kServiceNameVariable);
    const char* token = std::getenv(kServiceTokenVariable);
    if (name && token) {
      // The inherited variables alone prove nothing: in a service's child the token matches, but
      // the record is connected under another pid, so the child stays in session 1. Before the
      // dispatcher connects, the matching token is enough.
      auto r = ServiceDatabase::Current().Find(name);
      if (r && !r->start_token.empty() && r->start_token == token &&
          (!r->connected || r->pid == pid))
        *session = 0;
    }
    return TRUE;
  }
  for (const auto& r : ServiceDatabase::Current().List()) {
    if (r.pid == static_cast<int64_t>(pid) && r.connected) *session = 0;
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR name,
                                                           LPHANDLER_FUNCTION_EX handler,
                                                           LPVOID context) {
  if (InjectedServiceFault("RegisterServiceCtrlHandlerExW", name ? WideToUtf8(name) : ""))
    return nullptr;
  if (!name || !handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ServiceProcess& p = Process();
  std::lock_guard<std::mutex> guard(p.mu);
  if (!p.dispatcher_started) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  // A service in its own process may register under any name, just as its table entry may have
  // any. Registering again replaces the handler and returns the same handle.
  if (!p.own_process && !EqualsIgnoreCase(WideToUtf8(name), p.name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  p.handler = handler;
  p.context = context;
  return StatusHandle();
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  ServiceProcess& p = Process();
  std::string name;
  {
    std::lock_guard<std::mutex> guard(p.mu);
    if (handle != StatusHandle() || !p.handler) return Fail(ERROR_INVALID_HANDLE);
    name = p.name;
  }
  if (InjectedServiceFault("SetServiceStatus", name)) return FALSE;
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    return Fail(ERROR_INVALID_DATA);
  }
  const SERVICE_STATUS s = *status;
  uint32_t err =
      ServiceDatabase::Current().Update(name, "service", [&](ServiceRecord& r) -> uint32_t {
        r.current_state = s.dwCurrentState;
        r.controls_accepted = s.dwControlsAccepted;
        r.win32_exit_code = s.dwWin32ExitCode;
        r.service_specific_exit_code = s.dwServiceSpecificExitCode;
        r.check_point = s.dwCheckPoint;
        r.wait_hint = s.dwWaitHint;
        if (s.dwCurrentState == SERVICE_STOPPED) {
          // With the pid cleared, the process can exit without being recorded as aborted, and with
          // the token cleared it can't connect again for this start.
          r.pid = 0;
          r.process_start = 0;
          r.connected = false;
          r.start_token.clear();
        }
        return 0;
      });
  if (err != 0) return Fail(err == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_INVALID_HANDLE : err);
  // Comes after the database write: the dispatcher may now return and the process exit, and if the
  // stop were not yet recorded it would count as aborted. If the write fails, the dispatcher keeps
  // serving.
  if (s.dwCurrentState == SERVICE_STOPPED) {
    std::lock_guard<std::mutex> guard(p.mu);
    p.stopped = true;
    p.changed.notify_all();
    Wake(p);
  }
  return TRUE;
}
