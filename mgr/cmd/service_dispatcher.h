// The process's side of the service control manager, in the shape the service shell wants:
// the dispatcher calls the handler's Execute with the control requests as a queue and a way to
// report status, and reports the service stopped once Execute has returned.
#ifndef TOLVA_MGR_CMD_SERVICE_DISPATCHER_H_
#define TOLVA_MGR_CMD_SERVICE_DISPATCHER_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/extension/chan/chan.h"

namespace tolvamgr::cmd {

struct ServiceState {
  DWORD State = 0;
  DWORD Accepts = 0;
  DWORD CheckPoint = 0;
  DWORD WaitHint = 0;
};

// One control request and the status the service last reported when it came.
struct ChangeRequest {
  DWORD Cmd = 0;
  DWORD EventType = 0;
  ServiceState CurrentStatus;
};

using ChangeRequests = chan::Chan<ChangeRequest>;
using StatusReporter = std::function<void(const ServiceState&)>;

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service; answers (service-specific exit code flag, exit code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::wstring>& args,
                                            ChangeRequests& requests,
                                            const StatusReporter& status) = 0;
};

// Whether the service control manager started this process for a service: services run in
// session 0, which no interactive program shares.
common::Result<bool> IsWindowsService();

// Connects to the service control manager and serves `handler` as this process's service
// until it has stopped. An own-process service answers to any name.
common::Error RunServiceDispatcher(const std::wstring& name, ServiceHandler& handler);

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_SERVICE_DISPATCHER_H_
