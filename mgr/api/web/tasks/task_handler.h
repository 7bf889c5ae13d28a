// The task list and one task by id, so the browser can follow every change it queued.
#ifndef TOLVA_MGR_API_WEB_TASKS_TASK_HANDLER_H_
#define TOLVA_MGR_API_WEB_TASKS_TASK_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/task/task.h"
#include "mgr/internal/task/task_manager.h"

namespace tolvamgr::api::web::tasks {

using httpserver::HttpContext;

// What the handler asks of the task manager.
class TaskSource {
 public:
  virtual ~TaskSource() = default;
  // Newest creation first.
  virtual std::vector<task::TaskDetail> GetTaskList() = 0;
  // Not found (the task manager's not-found status) for an unknown id.
  virtual ::tolvamgr::common::Result<task::TaskDetail> GetTask(int id) = 0;
};

class TaskManagerSource : public TaskSource {
 public:
  explicit TaskManagerSource(task::TaskManager& mgr) : mgr_(mgr) {}
  std::vector<task::TaskDetail> GetTaskList() override { return mgr_.GetTaskList(); }
  ::tolvamgr::common::Result<task::TaskDetail> GetTask(int id) override { return mgr_.GetTask(id); }

 private:
  task::TaskManager& mgr_;
};

struct TaskInfo {
  std::string Id;  // "" for 0
  std::string ActionName;
  std::string Status;
  std::optional<std::vector<std::string>> Detail;  // no task fills it: null
  std::string Result;                              // "" until the task ends
  int64_t CreatedAt = 0;                           // Unix seconds
  int64_t FinishAt = 0;                            // Unix seconds; 0 until the task ends
  static const respond::RecordInfo& Describe();
};

TaskInfo getTask(const task::TaskDetail& detail);

class TaskHandler {
 public:
  explicit TaskHandler(TaskSource& taskMgr) : taskMgr_(taskMgr) {}
  void GetTaskList(HttpContext& c);
  // Path parameter "id".
  void GetTask(HttpContext& c);

 private:
  TaskSource& taskMgr_;
};

}  // namespace tolvamgr::api::web::tasks

#endif  // TOLVA_MGR_API_WEB_TASKS_TASK_HANDLER_H_
