// The service's status record and its reports to the service control
// manager. The service main thread, the server run and the control handlers
// all change it, so every change and report happens under one lock.

#ifndef TOLVA_ENGINE_HOST_SERVICE_STATUS_H_
#define TOLVA_ENGINE_HOST_SERVICE_STATUS_H_

#include <windows.h>

#include <functional>

namespace tolva {

// The controls the service accepts in the start-pending, stop-pending and
// running states: stop, power event, preshutdown.
inline constexpr DWORD kAcceptedControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN;  // 321

// Wait hints of the reports.
inline constexpr DWORD kStartStopWaitHint = 120000;
inline constexpr DWORD kInterrogateWaitHint = 60000;

// Sends one report; by default SetServiceStatus with the registered handle.
using StatusReporter = std::function<void(SERVICE_STATUS_HANDLE, const SERVICE_STATUS&)>;

// Makes this a console run: from now on nothing is reported.
void SetConsoleRun();
bool IsConsoleRun();

// The handle the control-handler registration returned.
void SetServiceStatusHandle(SERVICE_STATUS_HANDLE handle);
SERVICE_STATUS_HANDLE ServiceStatusHandle();

// Records `state` and, in a service run with a handle, reports it with the
// controls and check point the state implies (stopped: none and 0; start
// and stop pending: 321 and the next check point; running: 321 and 0, wait
// hint 0).
void SetServiceState(DWORD state, DWORD win32_exit_code, DWORD wait_hint);

// Reports the recorded state again (interrogate), exit code 0.
void ReportRecordedState(DWORD wait_hint);

// The recorded state: SERVICE_STOPPED, _START_PENDING, _STOP_PENDING or
// _RUNNING (0 before anything was recorded).
DWORD RecordedServiceState();

// Records `state` only when the recorded state is `expected`; true when it
// did. Lets the run and a stop request race without losing either.
bool ReplaceServiceState(DWORD expected, DWORD state, DWORD win32_exit_code, DWORD wait_hint);

// Replaces how reports are sent (tests); an empty reporter restores the
// default.
void SetStatusReporter(StatusReporter reporter);

// Forgets the console flag, handle and recorded state (tests).
void ResetServiceStatus();

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SERVICE_STATUS_H_
