/*
 * Stops, deletes and waits for Windows services through the service control manager. The stop and
 * delete calls return once the request is accepted or has failed, so a caller that needs the final
 * state follows them with a wait. The waits poll by service name and return nothing, even when the
 * time limit ends them, so the state has to be queried again to learn the outcome.
 */
#include "svclib/tolva_svc_lib.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

std::chrono::milliseconds WaitLimit() {
  const char* text = std::getenv("TOLVA_SVCLIB_WAIT_MS");
  return std::chrono::milliseconds(text ? std::atol(text) : 30000);
}

// The service's state, or 0 when it cannot be queried (gone, no access).
DWORD StateOf(SC_HANDLE manager, LPCWSTR name) {
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
  if (!service) return 0;
  SERVICE_STATUS status{};
  DWORD state = QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
  CloseServiceHandle(service);
  return state;
}

bool Pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
}

// Tests `done` before looking at the clock, so even a limit of 0 gives one check.
template <typename Done>
void PollUntil(Done done) {
  auto deadline = std::chrono::steady_clock::now() + WaitLimit();
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

void WaitServicePendingStatus(SC_HANDLE manager, LPCWSTR service_name) {
  PollUntil([&] { return !Pending(StateOf(manager, service_name)); });
}

int DoStopService(SC_HANDLE manager, LPCWSTR service_name) {
  SC_HANDLE service = OpenServiceW(manager, service_name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return 0;
  SERVICE_STATUS status{};
  // A service that is already stopped counts as success, since ControlService would fail on it.
  BOOL ok = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
  if (!ok) ok = ControlService(service, SERVICE_CONTROL_STOP, &status);
  CloseServiceHandle(service);
  return ok ? 1 : 0;
}

int DoStopService(LPCWSTR service_name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 0;
  int result = DoStopService(manager, service_name);
  CloseServiceHandle(manager);
  return result;
}

void WaitService(SC_HANDLE manager, LPCWSTR service_name, DWORD state) {
  PollUntil([&] {
    DWORD now = StateOf(manager, service_name);
    // State 0 also ends the wait: a service that is gone would never reach `state`.
    return now == 0 || now == state;
  });
}

int DoDeleteService(LPCWSTR service_name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 0;
  SC_HANDLE service = OpenServiceW(manager, service_name, DELETE);
  // DeleteService just marks the service; it is removed once it has stopped and its open handles
  // are closed.
  BOOL ok = service && DeleteService(service);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return ok ? 1 : 0;
}
