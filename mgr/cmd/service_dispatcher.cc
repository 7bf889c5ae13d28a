/*
 * Runs one handler as a Windows service. RunServiceDispatcher keeps the shared state on its stack
 * and blocks in the system dispatcher, which runs ServiceMain on another thread; that registers
 * HandlerEx and then calls Execute. Controls pass from HandlerEx to Execute through a bounded
 * queue, while status reports go back through Report, whose last state is attached to each new
 * request.
 */
#include "mgr/cmd/service_dispatcher.h"

#include <memory>
#include <mutex>

#include "mgr/internal/common/win_files.h"

namespace tolvamgr::cmd {
namespace {

// Requests beyond this many unread ones are dropped: the handler must never block the
// service control manager.
constexpr size_t kRequestQueue = 32;

struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  std::mutex mu;
  ServiceState current;
  std::unique_ptr<ChangeRequests> requests;
  std::wstring error_function;  // the call that failed inside ServiceMain
  DWORD error = 0;
};

Dispatch* g_dispatch = nullptr;

void Report(Dispatch& d, const ServiceState& s, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = s.State;
  status.dwControlsAccepted = s.Accepts;
  status.dwWin32ExitCode = exit_code;
  status.dwCheckPoint = s.CheckPoint;
  status.dwWaitHint = s.WaitHint;
  {
    // Only the copy is locked; HandlerEx may read it at the same moment from the dispatcher's
    // thread.
    std::lock_guard<std::mutex> guard(d.mu);
    d.current = s;
  }
  SetServiceStatus(d.status_handle, &status);
}

DWORD WINAPI HandlerEx(DWORD control, DWORD event_type, LPVOID, LPVOID context) {
  auto& d = *static_cast<Dispatch*>(context);
  ChangeRequest request;
  request.Cmd = control;
  request.EventType = event_type;
  {
    std::lock_guard<std::mutex> guard(d.mu);
    request.CurrentStatus = d.current;
  }
  d.requests->TryPut(request);
  return NO_ERROR;
}

VOID WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *g_dispatch;
  d.status_handle = RegisterServiceCtrlHandlerExW(d.name.c_str(), HandlerEx, &d);
  if (d.status_handle == nullptr) {
    // No status can be reported without a handle, so the error is left for RunServiceDispatcher to
    // return.
    d.error = GetLastError();
    return;
  }
  std::vector<std::wstring> args;
  for (DWORD i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : L"");
  auto [specific, code] =
      d.handler->Execute(args, *d.requests, [&d](const ServiceState& s) { Report(d, s); });
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  // Execute returning (true, 3) reports ERROR_SERVICE_SPECIFIC_ERROR with 3 in the specific field;
  // (false, 3) reports 3 as a plain Windows code.
  status.dwWin32ExitCode = specific ? ERROR_SERVICE_SPECIFIC_ERROR : code;
  status.dwServiceSpecificExitCode = specific ? code : 0;
  SetServiceStatus(d.status_handle, &status);
}

}  // namespace

common::Result<bool> IsWindowsService() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return {false, common::WindowsError("ProcessIdToSessionId", GetLastError())};
  }
  return {session == 0, common::Error()};
}

common::Error RunServiceDispatcher(const std::wstring& name, ServiceHandler& handler) {
  Dispatch d;
  d.name = name;
  d.handler = &handler;
  d.requests = std::make_unique<ChangeRequests>(kRequestQueue);
  // ServiceMain is given no context pointer, so it finds the state here; this must be set before
  // the dispatcher starts.
  g_dispatch = &d;
  // The service table takes a non-const name, hence a writable, terminated copy.
  std::vector<wchar_t> name_buffer(name.begin(), name.end());
  name_buffer.push_back(L'\0');
  SERVICE_TABLE_ENTRYW table[] = {{name_buffer.data(), ServiceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD error = ok ? d.error : GetLastError();
  g_dispatch = nullptr;
  if (error != 0) return common::WindowsError("StartServiceCtrlDispatcherW", error);
  return common::Error();
}

}  // namespace tolvamgr::cmd
