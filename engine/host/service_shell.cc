/*
 * Connects the engine to the Windows service control manager: it registers and removes the
 * service, runs its main function and turns control codes into state reports and a shutdown. The
 * dispatcher calls ServiceMain, which must register the control handler and store its status
 * handle before the first state can be reported, and then enters the server run. Controls arrive
 * through a separate callback and act on that run through the recorded state and the published
 * server. Stop, preshutdown and Ctrl+C in a console run each ask ServiceAgreesToStop before they
 * shut the server down.
 */
#include "engine/host/service_shell.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/host/device_events.h"
#include "engine/host/run_state.h"
#include "engine/host/server_run.h"
#include "engine/host/service_status.h"

namespace tolva {
namespace {

// Two minutes, which have to cover the 20 one-second pauses of a preshutdown as well as the stop
// that follows them.
constexpr DWORD kPreshutdownTimeoutMs = 120000;
constexpr int kPreshutdownReports = 20;
constexpr DWORD kServiceErrorEventId = 0xC0020001;

// Borrowed, not owned: whoever sets a clock must put null back before destroying it. Atomic
// because the control handler may read it on another thread.
std::atomic<Clock*> g_preshutdown_clock{nullptr};

void PreshutdownSleep(std::chrono::milliseconds pause) {
  Clock* clock = g_preshutdown_clock.load();
  (clock != nullptr ? clock : Clock::Default())->Sleep(pause);
}

// Closes a service control manager handle when it goes out of scope.
class ScHandle {
 public:
  // Takes ownership of the handle. Null, the result of a failed open, is accepted and is then
  // neither closed nor true.
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// Ends with the state at stop-pending; the final stopped report is not made here.
void HandleStop() {
  if (!ServiceAgreesToStop()) return;  // keeps running, status unchanged
  SetServiceState(SERVICE_STOP_PENDING, NO_ERROR, kStartStopWaitHint);
  UnregisterDeviceEvents();
  ShutdownPublishedServer(kShutdownDeadline);
}

// Applied at each service start rather than at installation. A failure is only logged and the
// start goes on; a null manager leaves the service null too, so one check covers both opens.
void SetPreshutdownTimeout() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle service(manager ? OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS)
                           : nullptr);
  SERVICE_PRESHUTDOWN_INFO info{kPreshutdownTimeoutMs};
  if (!service || !ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
    spdlog::error("ChangeServiceConfig2 failed, LastError={}", GetLastError());
}

}  // namespace

DWORD InstallService() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A path that does not fit is cut and the full buffer size returned: with MAX_PATH at 260, a
  // result of 259 is a whole path and 260 a truncated one, which must not be registered.
  if (length == 0 || length >= MAX_PATH) {
    DWORD error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    spdlog::error("Cannot install service: {}", error);
    return error;
  }
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    // Read before logging, since any later call may overwrite the thread's last error.
    DWORD error = GetLastError();
    spdlog::error("OpenSCManager failed: {}", error);
    return error;
  }
  // The install folder has blanks: an unquoted path would let the system
  // try "C:\Program" first.
  std::wstring command = L"\"" + std::wstring(path, length) + L"\"";
  // The trailing nulls leave load group, tag, dependencies, account and password at their
  // defaults, so the service runs as LocalSystem. The call fails if the name is already
  // registered.
  ScHandle service(CreateServiceW(manager.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  if (!service) {
    DWORD error = GetLastError();
    spdlog::error("CreateService failed: {}", error);
    return error;
  }
  spdlog::info("Service installed successfully");
  return 0;
}

DWORD UninstallService() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    DWORD error = GetLastError();
    std::printf("OpenSCManager failed (%lu)\n", static_cast<unsigned long>(error));
    return error;
  }
  ScHandle service(OpenServiceW(manager.get(), kServiceName, DELETE));
  if (!service) {
    DWORD error = GetLastError();
    std::printf("OpenService failed (%lu)\n", static_cast<unsigned long>(error));
    return error;
  }
  // Only marks the service for deletion: the entry goes once the service has stopped and the open
  // handles to it are closed.
  if (!DeleteService(service.get())) {
    DWORD error = GetLastError();
    std::printf("DeleteService failed (%lu)\n", static_cast<unsigned long>(error));
    return error;
  }
  std::printf("Service deleted successfully\n");
  return 0;
}

bool RunServiceDispatcher() {
  wchar_t name[] = L"TolvaServer";
  // The table ends at the null entry. Its name field wants a writable string, hence the local
  // array instead of a constant.
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped, so true means the run is over, not that it has begun.
  if (StartServiceCtrlDispatcherW(table)) return true;
  spdlog::error("StartServiceCtrlDispatcher failed: {}", GetLastError());
  ReportServiceError(L"StartServiceCtrlDispatcher");
  return false;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  SetPreshutdownTimeout();
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(kServiceName, ServiceControlHandler, nullptr);
  // Without a handle no state can be reported to the system, so the event log is the only way left
  // to tell of the failure.
  if (handle == nullptr) {
    spdlog::error("RegisterServiceCtrlHandlerEx failed: {}", GetLastError());
    ReportServiceError(L"RegisterServiceCtrlHandlerEx");
    return;
  }
  SetServiceStatusHandle(handle);
  SetServiceState(SERVICE_START_PENDING, NO_ERROR, kStartStopWaitHint);
  RunServer(static_cast<int>(argc), argv);
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD event_type, LPVOID event_data,
                                   LPVOID context) {
  spdlog::debug("Service control: {}", control);
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      ReportRecordedState(kInterrogateWaitHint);
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
      HandleDeviceEvent(event_type, event_data);
      break;
    case SERVICE_CONTROL_POWEREVENT:
      HandlePowerEvent(event_type);
      break;
    case SERVICE_CONTROL_PRESHUTDOWN:
      // One report before the loop and one after each pause make 21, each with a higher check
      // point, which shows the system that the service is still making progress. HandleStop adds
      // the 22nd if the service agrees to stop.
      SetServiceState(SERVICE_STOP_PENDING, NO_ERROR, kInterrogateWaitHint);
      for (int i = 0; i < kPreshutdownReports; ++i) {
        PreshutdownSleep(std::chrono::seconds(1));
        SetServiceState(SERVICE_STOP_PENDING, NO_ERROR, kInterrogateWaitHint);
      }
      HandleStop();
      break;
    case SERVICE_CONTROL_STOP:
      HandleStop();
      break;
    default:
      break;
  }
  return NO_ERROR;
}

BOOL WINAPI ConsoleCtrlHandler(DWORD control_type) {
  // TRUE marks the event as handled, so Ctrl+Break does not end the process through the default
  // handler.
  if (control_type != CTRL_C_EVENT) return TRUE;
  if (!ServiceAgreesToStop()) {
    spdlog::warn("prepare shutdown failed");
    return TRUE;
  }
  // Recorded (never reported in a console run) so that a run still starting
  // up does not wait for a server nobody will shut down.
  SetServiceState(SERVICE_STOP_PENDING, NO_ERROR, kStartStopWaitHint);
  ShutdownPublishedServer(kShutdownDeadline);
  return TRUE;
}

void ReportServiceError(const wchar_t* function) {
  // Must stay first: registering the event source may change the last error.
  DWORD error = GetLastError();
  HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
  if (source == nullptr) return;
  wchar_t text[80];
  // The longer of the two names passed in this file has 28 characters; with 13 for the fixed words
  // and at most 10 digits that makes 51, within the 80.
  swprintf(text, 80, L"%ls failed with %lu", function, static_cast<unsigned long>(error));
  const wchar_t* strings[2] = {kServiceName, text};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kServiceErrorEventId, nullptr, 2, 0, strings,
               nullptr);
  DeregisterEventSource(source);
}

void SetPreshutdownClock(Clock* clock) {
  g_preshutdown_clock = clock;
}

}  // namespace tolva
