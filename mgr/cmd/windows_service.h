// The management service runs as a Windows service or as a console program, both through the
// `run` command. WindowsService hides the difference: it tells how the process was started,
// runs the service tree to its end and answers the service control manager meanwhile.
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

  // Makes `file` the process's standard error, so that later standard-error lines and crash
  // reports land in it. A failure is written to the old standard error and ends the process.
  static void RedirectStderr(HANDLE file);

 private:
  std::shared_ptr<services::Service> subService;
};

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_WINDOWS_SERVICE_H_
