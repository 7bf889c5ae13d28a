// TolvaSvcLib: the outside service-control library that the uninstaller
// calls, over the service control manager.

#ifndef TOLVA_SIM_SVCLIB_TOLVA_SVC_LIB_H_
#define TOLVA_SIM_SVCLIB_TOLVA_SVC_LIB_H_

#include <windows.h>
#include <winsvc.h>

// Waits while the service is start, stop, pause or continue pending.
void WaitServicePendingStatus(SC_HANDLE manager, LPCWSTR service_name);
// Asks the service to stop; non-zero when the request was accepted or the
// service was already stopped.
int DoStopService(SC_HANDLE manager, LPCWSTR service_name);
int DoStopService(LPCWSTR service_name);
// Waits until the service reaches `state` (SERVICE_STOPPED is 1), or has
// gone, or the wait limit (TOLVA_SVCLIB_WAIT_MS, 30000 by default) passes.
void WaitService(SC_HANDLE manager, LPCWSTR service_name, DWORD state);
// Deletes the service; non-zero on success.
int DoDeleteService(LPCWSTR service_name);

#endif  // TOLVA_SIM_SVCLIB_TOLVA_SVC_LIB_H_
