/*
 * Answers the browser's task routes by reading tasks from taskMgr_ and turning each into a
 * TaskInfo record. Both routes go through getTask, so a task looks the same in the list and on its
 * own. Failures leave as an envelope with a non-zero code: 201 for an id that does not parse, 500
 * for an unknown task and 200 for another lookup failure. These codes belong to the envelope,
 * where success is 0.
 */
#include "mgr/api/web/tasks/task_handler.h"

#include <chrono>

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::web::tasks {

namespace core = ::tolvamgr::common;
using respond::Record;

const respond::RecordInfo& TaskInfo::Describe() {
  static const respond::RecordInfo info = Record<TaskInfo>("tasks.TaskInfo")
                                              .Field(&TaskInfo::Id, "id")
                                              .Field(&TaskInfo::ActionName, "action_name")
                                              .Field(&TaskInfo::Status, "status")
                                              .Field(&TaskInfo::Detail, "detail")
                                              .Field(&TaskInfo::Result, "result")
                                              .Field(&TaskInfo::CreatedAt, "created_at")
                                              .Field(&TaskInfo::FinishAt, "finish_at")
                                              .Build();
  return info;
}

namespace {
// The cast drops the fraction of a second, so 1766100000.9 s becomes 1766100000.
int64_t UnixSeconds(task::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

TaskInfo getTask(const task::TaskDetail& detail) {
  TaskInfo info;
  info.Id = detail.Id == 0 ? "" : std::to_string(detail.Id);
  info.ActionName = detail.ActionName;
  info.Status = std::string(core::String(detail.Status));
  // An empty list leaves the optional unset, so the answer carries null and not [].
  if (!detail.Detail.empty()) info.Detail = detail.Detail;
  info.Result = detail.Result;
  info.CreatedAt = UnixSeconds(detail.CreatedAt);
  // A default TimePoint marks a task that has not ended; it is sent as 0.
  info.FinishAt = detail.FinishedAt == task::TimePoint{} ? 0 : UnixSeconds(detail.FinishedAt);
  return info;
}

void TaskHandler::GetTaskList(HttpContext& c) {
  std::vector<TaskInfo> rows;
  for (const task::TaskDetail& detail : taskMgr_.GetTaskList()) rows.push_back(getTask(detail));
  respond::ListWithFilter(c, rows, respond::VoidOptions{});
}

void TaskHandler::GetTask(HttpContext& c) {
  auto [id, parseErr] = core::ParseInt(c.Param("id"));
  // A bad id is answered here, before the task manager is asked.
  if (parseErr) return respond::Error(c, 201, parseErr.Message());
  auto [detail, err] = taskMgr_.GetTask(id);
  if (err) return respond::Error(c, core::IsNotFound(err) ? 500 : 200, err.Message());
  respond::WithMetadata(c, getTask(detail));
}

}  // namespace tolvamgr::api::web::tasks
