/*
 * Queues one action on the task manager and blocks the request until the task ends; only failures
 * are answered here, so on true the caller still owes the answer.
 */
#include "mgr/api/external/raid/task_wait.h"

#include "mgr/api/external/common/answers.h"

namespace tolvamgr::api::external::raid {

bool RunTaskAndWait(httpserver::HttpContext& ctx, task::TaskAdder& taskMgr,
                    std::shared_ptr<task::taskAction> action) {
  auto [queued, submitErr] =
      taskMgr.AddResultTask(std::make_shared<task::TaskActionAdaptor>(std::move(action)));
  if (submitErr) {
    extcommon::ReturnInternalError(ctx, submitErr.Message());
    return false;
  }
  // The task yields no value, so only its error counts.
  auto [value, err] = task::TaskResultWaiter<task::Empty>(queued).Result();
  (void)value;
  if (err) {
    extcommon::ReturnInternalError(ctx, err.Message());
    return false;
  }
  return true;
}

}  // namespace tolvamgr::api::external::raid
