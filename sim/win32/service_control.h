// What the service control manager does to services, shared by the Windows
// calls (StartServiceW, ControlService) and by simctl.

#ifndef TOLVA_SIM_WIN32_SERVICE_CONTROL_H_
#define TOLVA_SIM_WIN32_SERVICE_CONTROL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/win32/service_database.h"

namespace sim::win32 {

// Environment that marks a process as started for a service: the service's
// name and the token of this start (a copy of the environment inherited by
// the service's own children does not pass for the service).
inline constexpr char kServiceNameVariable[] = "TOLVA_SIM_SERVICE";
inline constexpr char kServiceTokenVariable[] = "TOLVA_SIM_SERVICE_TOKEN";

// Starts a service: a driver service is only recorded running; a Win32
// service's binary path is started as a detached process (own session,
// standard input from /dev/null, standard output and error appended to the
// service's output log, the machine's folder in TOLVA_SIM_MACHINE), and the
// call returns once the process's dispatcher has connected. Windows errors:
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_MARKED_FOR_DELETE,
// ERROR_SERVICE_DISABLED, ERROR_SERVICE_ALREADY_RUNNING, ERROR_FILE_NOT_FOUND
// (no such program), ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT, or
// ERROR_SERVICE_REQUEST_TIMEOUT (the process ended, or did not connect within
// `connect_timeout`; it is then killed).
uint32_t StartServiceProcess(std::string_view name, const std::vector<std::string>& args,
                             std::chrono::milliseconds connect_timeout = std::chrono::seconds(30));

// Sends a control to a service and waits for its handler. The system's own
// controls (shutdown, preshutdown, power and device events) pass in every
// running state; the others need SERVICE_RUNNING (or a paused or pending
// pause/continue state) and, but for interrogate, a matching accepted control. `latest`, when
// given, receives the service's status afterwards (also on the errors
// ERROR_INVALID_SERVICE_CONTROL, ERROR_SERVICE_CANNOT_ACCEPT_CTRL and
// ERROR_SERVICE_NOT_ACTIVE). A non-zero result of the handler is returned as
// the error. ERROR_SERVICE_REQUEST_TIMEOUT when the handler does not answer
// within 30 seconds (a preshutdown: within the service's preshutdown
// time-out, when that is longer).
uint32_t SendServiceControl(std::string_view name, uint32_t control, uint32_t event_type,
                            const std::vector<uint8_t>& event_data, ServiceRecord* latest);

// Waits until the service is stopped or `timeout` has passed; true when it
// is stopped (or no longer exists).
bool WaitServiceStopped(std::string_view name, std::chrono::milliseconds timeout);

// Whether a fault of machine.json takes this call of `api` on the service
// `target`; if so the fault's error is the thread's last error.
bool InjectedServiceFault(std::string_view api, const std::string& target);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_SERVICE_CONTROL_H_
