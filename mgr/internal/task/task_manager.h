// The task manager runs the manager's RAID changes as numbered tasks: a submission gets the
// next id, its "init" audit line and a place on the queue, all under one lock, so ids enter
// the queue (and the audit log) in ascending order; the run loop starts every queued task on
// a thread of its own. Tasks are kept in memory until the process exits, and one still queued
// when the service stops starts at its next run.
#ifndef TOLVA_MGR_INTERNAL_TASK_TASK_MANAGER_H_
#define TOLVA_MGR_INTERNAL_TASK_TASK_MANAGER_H_

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/extension/chan/chan.h"
#include "mgr/internal/log/audit_logger.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/printf.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/services/service_base.h"
#include "mgr/internal/services/task_group.h"
#include "mgr/internal/task/task.h"

namespace tolvamgr::task {

// "service not running": a submission while the manager is stopped.
const common::Error& errNotRunning();
// "type assertion failed": a waiter whose task gave a value of another type.
const common::Error& ErrTypeAssertionFailed();

// The submission views through which the APIs and the consistency-check service hold the
// manager.
class TaskAdder {
 public:
  virtual ~TaskAdder() = default;
  virtual common::Result<std::shared_ptr<Task>> AddResultTask(
      std::shared_ptr<AnyAction> action) = 0;
  // The task id, or -1 while the manager is not running.
  virtual int AddTask(std::shared_ptr<taskAction> action) = 0;
};

struct TaskManagerParams {
  int BufferSize = 100;  // the queue's capacity
  log::LoggerProvider Logger;
  notifier::Notifier* Notifier = nullptr;              // the process-wide one when none
  std::shared_ptr<task::EventRecorder> EventRecorder;  // required: every action records
  log::AuditLogger AuditLogger;
  // The clock of the creation and end times; the system clock when empty.
  std::function<TimePoint()> Now;
};

class TaskManager : public services::ServiceBase, public TaskAdder {
 public:
  explicit TaskManager(TaskManagerParams params);
  ~TaskManager() override;

  int AddTask(std::shared_ptr<taskAction> action) override;
  common::Result<std::shared_ptr<Task>> AddResultTask(std::shared_ptr<AnyAction> action) override;
  // Newest creation first.
  std::vector<TaskDetail> GetTaskList();
  // Not found (status 1) for an id never given out.
  common::Result<TaskDetail> GetTask(int id);

 private:
  // Requires mu_. Numbers the task, stores it, writes its "init" line and queues it, waiting
  // (still under mu_) while the queue is full.
  std::shared_ptr<Task> submitLocked(std::shared_ptr<AnyAction> action);
  void doRun(const services::Context& ctx);
  // Starts the task on a thread of its own and returns at once.
  void execute(const services::Context& ctx, std::shared_ptr<Task> task);

  std::atomic<uint32_t> idCounter_{0};
  chan::Chan<std::shared_ptr<Task>> taskCh_;
  // A task the run loop took as its token ended; the next run starts it first.
  std::shared_ptr<Task> carried_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Task>> taskMap_;
  log::LoggerProvider logger_;
  notifier::Notifier* notifier_;
  std::shared_ptr<EventRecorder> eventRecoder_;
  log::AuditLogger auditLogger_;
  std::function<TimePoint()> now_;
  // Last, so that the task threads end before the members they use.
  services::TaskGroup threads_;
};

std::shared_ptr<TaskManager> NewTaskManager(TaskManagerParams params);

// A submitted task's outcome for a caller that wants it.
template <typename T>
class TaskResultWaiter {
 public:
  explicit TaskResultWaiter(std::shared_ptr<Task> task) : task_(std::move(task)) {}

  const chan::Signal& Done() const { return task_->Done(); }
  int TaskId() const { return task_->GetId(); }
  // Waits, without a limit, until the task has ended: its error, else its value.
  common::Result<T> Result() const {
    task_->Done().Wait();
    auto [value, err] = task_->GetData();
    if (err) return {T{}, err};
    if (const T* typed = std::any_cast<T>(&value)) return {*typed, common::Error()};
    log::Errorf("Task result type assertion failed: expected %s, got %s",
                log::DemangledTypeName(typeid(T)), log::DemangledTypeName(value.type()));
    return {T{}, ErrTypeAssertionFailed()};
  }

 private:
  std::shared_ptr<Task> task_;
};

// Submits a plain action; its waiter gives the empty value.
common::Result<std::shared_ptr<TaskResultWaiter<Empty>>> AddTask(
    TaskAdder& adder, std::shared_ptr<taskAction> action);

// Submits an action with a value of type T; its waiter gives that value.
template <typename T>
common::Result<std::shared_ptr<TaskResultWaiter<T>>> AddResultTask(
    TaskAdder& adder, std::shared_ptr<resultTaskAction<T>> action) {
  auto [task, err] =
      adder.AddResultTask(std::make_shared<ResultTaskActionAdaptor<T>>(std::move(action)));
  if (err) return {nullptr, err};
  return {std::make_shared<TaskResultWaiter<T>>(std::move(task)), common::Error()};
}

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_TASK_MANAGER_H_
