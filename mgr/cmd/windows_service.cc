/*
 * Runs the service tree to its end, in the console or under the Windows service control manager. A
 * console run blocks in the tree with the caller's context, while a service run first sends
 * standard error to a file and then goes through the dispatcher and Execute. Execute uses one
 * context to stop the tree and another to stop the thread that answers control requests.
 */
#include "mgr/cmd/windows_service.h"

#include <thread>

#include "mgr/cmd/console.h"
#include "mgr/cmd/paths.h"
#include "mgr/internal/common/win_files.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::cmd {
namespace {

// The error stream file outlives any one run: it is only ever appended to.
HANDLE OpenErrorStream() {
  std::string path = ErrorStreamPath();
  common::CreateFolders(path.substr(0, path.rfind('\\')));
  std::wstring wide(path.begin(), path.end());
  // FILE_APPEND_DATA puts every write at the end of the file, and OPEN_ALWAYS keeps what earlier
  // runs left or creates the file.
  HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    log::Fatalf("Can't open %s: %v", path,
                common::WindowsError("CreateFileW", GetLastError()).Message());
  }
  return file;
}

// Answers the service control manager until a stop or shutdown, which ends the tree's run.
void ControlLoop(ChangeRequests& requests, const StatusReporter& status,
                 const services::CancelFunc& cancel, const services::Context& ctx) {
  for (;;) {
    std::optional<ChangeRequest> request = services::Receive(requests, ctx);
    if (!request) return;
    switch (request->Cmd) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        log::Infof("[Windows Service] Received stop signal, initiating graceful shutdown...");
        // The tree is told to stop before the manager hears that a stop is pending. Later requests
        // go unanswered, since the loop ends here.
        cancel();
        status(ServiceState{SERVICE_STOP_PENDING, 0, 0, 0});
        return;
      case SERVICE_CONTROL_INTERROGATE:
        status(request->CurrentStatus);
        break;
      default:
        log::Errorf("[Windows Service] unexpected control request #%d", request->Cmd);
        break;
    }
  }
}

}  // namespace

void WindowsService::Run(const services::Context& ctx) {
  log::Infof("[Windows Service] Initializing Windows service thread");
  auto [is_service, err] = IsWindowsService();
  if (err)
    log::Fatalf("[WindowsService] Failed to determine if we are running in service: %v", err);
  if (is_service) {
    RedirectStderr(OpenErrorStream());
    if (common::Error run_err = RunServiceDispatcher(L"WinSvc", *this)) {
      log::Errorf("[WindowsService] Run service failed: %v", run_err);
      return;
    }
  } else {
    log::Warnf("[WindowsService] Running in console mode");
    subService->Run(ctx);
  }
  log::Infof("[WindowsService] shutdown successfully");
}

std::pair<bool, uint32_t> WindowsService::Execute(const std::vector<std::wstring>&,
                                                  ChangeRequests& requests,
                                                  const StatusReporter& status) {
  status(ServiceState{SERVICE_START_PENDING, 0, 0, 0});
  status(ServiceState{SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0});
  auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
  // The loop also ends when the tree stops on its own, so that it never outlives this call.
  auto [loop_ctx, end_loop] = services::Context::WithCancel(services::Context::Background());
  // The thread borrows `requests` and `status` by reference, so it must be joined before Execute
  // returns; the cancel function and loop context are its own copies.
  std::thread loop([&, cancel = cancel, loop_ctx = loop_ctx] {
    log::RunGuarded([&] { ControlLoop(requests, status, cancel, loop_ctx); });
  });
  subService->Run(ctx);
  cancel();
  // When the tree ends without a stop request, this is what releases the loop; otherwise the join
  // would not return.
  end_loop();
  loop.join();
  return {false, 0};
}

void WindowsService::RedirectStderr(HANDLE file) {
  // SetStdHandle stores the handle itself, not a duplicate, so `file` has to stay open.
  if (!SetStdHandle(STD_ERROR_HANDLE, file)) {
    FatalStderr("Failed to redirect stderr to file: " +
                common::WindowsError("SetStdHandle", GetLastError()).Message());
  }
}

}  // namespace tolvamgr::cmd
