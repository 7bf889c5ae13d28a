// The `run` command starts the management service either as a Windows service or as a console
// program. WindowsService hides which: it finds out how the process began, then runs the
// service tree until it ends, answering the service control manager all along.
#ifndef TOLVA_MGR_CMD_WINDOWS_SERVICE_H_
#define TOLVA_MGR_CMD_WINDOWS_SERVICE_H_

#include <windows.h>

#include <memory>

#include "mgr/cmd/service_dispatcher.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/services/service_base.h"

namespace tolvamgr::cmd {

class WindowsService : public ServiceHandler {
 public:
  explicit WindowsService(std::shared_ptr<services::Service> subService)
      : subService(std::move(subService)) {}

  // `ctx` (ended by the console's control events) is used only in a console run: a service
  // run stops on the service control manager's request.
  void Run(const services::Context& ctx);

  std::pair<bool, uint32_t> Execute(const std::vector<std::wstring>& args, ChangeRequests& requests,
                                    const StatusReporter& status) override;

  // Makes `file` the process's standard error, so that whatever is written there from now on,
  // crash reports included, ends up in it. A failure goes to the old standard error and ends
  // the process.
  static void RedirectStderr(HANDLE file);

 private:
  std::shared_ptr<services::Service> subService;
};

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_WINDOWS_SERVICE_H_
