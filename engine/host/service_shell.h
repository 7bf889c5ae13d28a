// The Windows service "TolvaServer": install, uninstall, the service main
// function, the service control handler and the console run's control
// handler.

#ifndef TOLVA_ENGINE_HOST_SERVICE_SHELL_H_
#define TOLVA_ENGINE_HOST_SERVICE_SHELL_H_

#include <windows.h>

#include "engine/host/service_name.h"
#include "engine/platform/clock.h"

namespace tolva {

// Creates the service (own process, demand start, the executable's quoted
// full path as its command). 0, or the system error code after logging it.
DWORD InstallService();
// Deletes the service; prints the outcome on standard output. 0, or the
// system error code.
DWORD UninstallService();

// Connects to the service control manager with the one service; false after
// logging and reporting the failure.
bool RunServiceDispatcher();

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD event_type, LPVOID event_data,
                                   LPVOID context);
BOOL WINAPI ConsoleCtrlHandler(DWORD control_type);

// Writes an error entry "<function> failed with <error>" to the event log
// under the source "TolvaServer".
void ReportServiceError(const wchar_t* function);

// Replaces the clock that takes the pauses between the preshutdown's
// stop-pending reports (tests); nullptr restores the system's.
void SetPreshutdownClock(Clock* clock);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SERVICE_SHELL_H_
