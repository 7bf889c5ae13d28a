// The root of the service tree. Its run context ends when the process is asked to end from
// outside: Ctrl-C and Ctrl-Break on the console, and the process being closed or ended
// (termination, log-off, system shutdown). A crash (a segmentation fault, an abort) is not
// among them: it still ends the process at once rather than being caught by a handler that
// would return into the faulting code.
#ifndef TOLVA_MGR_INTERNAL_SERVICES_SIGNALCHECK_SIGNAL_CHECK_SERVICE_H_
#define TOLVA_MGR_INTERNAL_SERVICES_SIGNALCHECK_SIGNAL_CHECK_SERVICE_H_

#include <functional>
#include <memory>

#include "mgr/internal/services/context.h"
#include "mgr/internal/services/service_base.h"

namespace tolvamgr::services::signalcheck {

class SignalCheckService : public ServiceBase {
 public:
  SignalCheckService();

 private:
  void doRun(const Context& ctx);
};

struct SignalCheck {
  std::shared_ptr<SignalCheckService> service;
  Context ctx;                 // ends on the first of those requests
  std::function<void()> stop;  // ends the watch; later requests act as without it
};

// Watches the console's control events from now on. Only one watch can be active in a
// process: a second one before the first is stopped raises a panic.
SignalCheck NewSignalCheckService();

}  // namespace tolvamgr::services::signalcheck

#endif  // TOLVA_MGR_INTERNAL_SERVICES_SIGNALCHECK_SIGNAL_CHECK_SERVICE_H_
