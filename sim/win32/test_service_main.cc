// A small program for the tests of services, processes and console control,
// written as a Windows program is.
//
//   sim_test_service service NOTES  run as the service: the dispatcher, a
//                                   service main that reports start pending
//                                   and running, and a handler that appends
//                                   one line per control to NOTES and stops
//                                   the service on SERVICE_CONTROL_STOP. Once
//                                   running it registers for disk interface
//                                   events and notes "registered".
//                                   Without a service controller it prints
//                                   "dispatcher error N session S" and exits
//                                   with 2.
//   sim_test_service console        registers a console control handler,
//                                   prints "ready", and after the first event
//                                   prints "ctrl TYPE THREAD" (THREAD is
//                                   "other" when the handler ran on another
//                                   thread than the main one) and exits 0.
//   sim_test_service exit N TEXT    prints TEXT and ends with ExitProcess(N).

#include <windows.h>
#include <dbt.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace {

// GUID_DEVINTERFACE_DISK
constexpr GUID kDiskInterface = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

std::mutex g_mu;
std::condition_variable g_changed;
bool g_stop = false;
int g_ctrl_type = -1;
bool g_ctrl_on_main = false;
DWORD g_main_thread = 0;
std::wstring g_notes;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{};
DWORD g_check_point = 0;

void Note(const std::string& line) {
  FILE* f = std::fopen(std::string(g_notes.begin(), g_notes.end()).c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

void Report(DWORD state, DWORD accepted, DWORD wait_hint) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwWin32ExitCode = NO_ERROR;
  g_status.dwServiceSpecificExitCode = 0;
  g_status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++g_check_point;
  g_status.dwWaitHint = wait_hint;
  SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI Handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  const bool on_main = GetCurrentThreadId() == g_main_thread;
  std::string line = "control " + std::to_string(control) + " event " + std::to_string(event_type) +
                     (on_main ? " dispatcher-thread" : " other-thread");
  if (control == SERVICE_CONTROL_DEVICEEVENT && event_data) {
    auto* header = static_cast<const DEV_BROADCAST_HDR*>(event_data);
    line += " type " + std::to_string(header->dbch_devicetype);
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      const wchar_t* name = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(event_data)->dbcc_name;
      line += " " + std::string(name, name + std::wcslen(name));
    }
  }
  Note(line);
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      SetServiceStatus(g_status_handle, &g_status);
      return NO_ERROR;
    case SERVICE_CONTROL_STOP: {
      Report(SERVICE_STOP_PENDING, 0, 5000);
      std::lock_guard<std::mutex> guard(g_mu);
      g_stop = true;
      g_changed.notify_all();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_DEVICEEVENT:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

VOID WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  g_status_handle = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
  if (!g_status_handle) return;
  std::string args;
  for (DWORD i = 0; i < argc; ++i) args += " " + std::string(argv[i], argv[i] + std::wcslen(argv[i]));
  DWORD session = 99;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  Note("main" + args + (GetCurrentThreadId() == g_main_thread ? " dispatcher-thread" : " other-thread") +
       " session " + std::to_string(session));
  Report(SERVICE_START_PENDING, 0, 3000);
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kDiskInterface;
  HDEVNOTIFY notify = RegisterDeviceNotificationW(g_status_handle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  if (notify) Note("registered");
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_changed.wait(lock, [] { return g_stop; });
  }
  if (notify) UnregisterDeviceNotification(notify);
  Report(SERVICE_STOPPED, 0, 0);
}

int RunService(const std::wstring& notes) {
  g_notes = notes;
  wchar_t name[] = L"SimTestService";  // an own-process service answers to any name
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD error = GetLastError();
    DWORD session = 99;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::printf("dispatcher error %u session %u\n", error, session);
    return 2;
  }
  return 0;
}

BOOL WINAPI CtrlHandler(DWORD type) {
  std::lock_guard<std::mutex> guard(g_mu);
  g_ctrl_type = static_cast<int>(type);
  g_ctrl_on_main = GetCurrentThreadId() == g_main_thread;
  g_changed.notify_all();
  return TRUE;
}

int RunConsole() {
  if (!SetConsoleCtrlHandler(CtrlHandler, TRUE)) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  std::unique_lock<std::mutex> lock(g_mu);
  g_changed.wait(lock, [] { return g_ctrl_type >= 0; });
  std::printf("ctrl %d %s\n", g_ctrl_type, g_ctrl_on_main ? "main" : "other");
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  g_main_thread = GetCurrentThreadId();
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"service" && argc > 2) return RunService(argv[2]);
  if (mode == L"console") return RunConsole();
  if (mode == L"exit" && argc > 2) {
    if (argc > 3) std::printf("%ls\n", argv[3]);
    std::fflush(stdout);
    ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)));
  }
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::wstring> wide;
  for (int i = 0; i < argc; ++i) {
    std::string a(argv[i]);
    wide.emplace_back(a.begin(), a.end());
  }
  std::vector<wchar_t*> pointers;
  for (auto& w : wide) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  return wmain(argc, pointers.data());
}
