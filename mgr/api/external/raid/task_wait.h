// A change of the external API queues the same task as the web API but holds the request
// until the task has ended, so the caller learns the outcome instead of a task id.
#ifndef TOLVA_MGR_API_EXTERNAL_RAID_TASK_WAIT_H_
#define TOLVA_MGR_API_EXTERNAL_RAID_TASK_WAIT_H_

#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/task/task_manager.h"

namespace tolvamgr::api::external::raid {

// Submits `action` and waits, without a limit of its own, for its end. False once a submit
// failure or a failed task is answered with HTTP 500 and its text.
bool RunTaskAndWait(httpserver::HttpContext& ctx, task::TaskAdder& taskMgr,
                    std::shared_ptr<task::taskAction> action);

}  // namespace tolvamgr::api::external::raid

#endif  // TOLVA_MGR_API_EXTERNAL_RAID_TASK_WAIT_H_
