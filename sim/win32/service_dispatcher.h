// The service side of this process: the dispatcher that StartServiceCtrlDispatcherW
// runs, and the way controls raised inside the process (device events for a
// notification registered with DEVICE_NOTIFY_SERVICE_HANDLE) join the
// controls that arrive through the service's control socket.

#ifndef TOLVA_SIM_WIN32_SERVICE_DISPATCHER_H_
#define TOLVA_SIM_WIN32_SERVICE_DISPATCHER_H_

#include <cstddef>
#include <cstdint>

#include <windows.h>

namespace sim::win32 {

// Whether `handle` is the status handle of the service this process runs.
bool IsServiceStatusHandle(SERVICE_STATUS_HANDLE handle);

// Queues a control for the handler registered under `handle`; the handler
// runs on the dispatcher's thread with a copy of `data` (which may be null
// for size 0). Returns immediately; false when `handle` is not this process's
// status handle or the service has stopped.
bool PostServiceControl(SERVICE_STATUS_HANDLE handle, DWORD control, DWORD event_type,
                        const void* data, size_t size);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_SERVICE_DISPATCHER_H_
