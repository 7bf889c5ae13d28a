/*
 * Submitters and the run loop meet at one channel: under mu_ a task is numbered, stored in
 * taskMap_ and put on taskCh_, and the loop takes it off and hands it to a thread in threads_.
 * Lookups read the same map under the same lock. The task threads never take mu_ here, so a
 * submitter that waits for room holds up lookups but not the tasks already running. Submissions
 * are refused until the service's running flag is set, so Run must have begun first.
 */
#include "mgr/internal/task/task_manager.h"

#include <algorithm>

namespace tolvamgr::task {

// The function-local static is built at the first call, so the reference is good even during
// another file's static initialisation.
const common::Error& errNotRunning() {
  static const common::Error err = common::NewError("service not running");
  return err;
}

const common::Error& ErrTypeAssertionFailed() {
  static const common::Error err = common::NewError("type assertion failed");
  return err;
}

// A BufferSize below 1 is raised to 1, so the queue has room for at least one task: 0 becomes 1,
// 100 stays 100.
TaskManager::TaskManager(TaskManagerParams params)
    : taskCh_(static_cast<size_t>(std::max(params.BufferSize, 1))),
      logger_(params.Logger),
      notifier_(params.Notifier ? params.Notifier : &notifier::Global()),
      eventRecoder_(std::move(params.EventRecorder)),
      auditLogger_(std::move(params.AuditLogger)),
      now_(params.Now ? std::move(params.Now) : [] { return std::chrono::system_clock::now(); }) {
  Init("TaskManager", [this](const services::Context& ctx) { doRun(ctx); });
}

// The task threads hold `this`; they end before the members go.
TaskManager::~TaskManager() {
  threads_.Wait();
}

std::shared_ptr<TaskManager> NewTaskManager(TaskManagerParams params) {
  return std::make_shared<TaskManager>(std::move(params));
}

std::shared_ptr<Task> TaskManager::submitLocked(std::shared_ptr<AnyAction> action) {
  // Raised before use, so the first id is 1; a refused submission never gets here and uses up no
  // id.
  uint32_t id = ++idCounter_;
  auto task = std::make_shared<Task>(id, std::move(action), now_());
  taskMap_[id] = task;
  // Written before the Put: the run loop does not take mu_, so a queued task could otherwise
  // start, and even log its end, ahead of its "init" line.
  auditLogger_.Info(task->Action().Name(), "init", task->Action().MarshalJSON());
  // A full queue holds the submitter here, and with it mu_, until the run loop takes a task.
  taskCh_.Put(task);
  return task;
}

int TaskManager::AddTask(std::shared_ptr<taskAction> action) {
  std::lock_guard<std::mutex> lock(mu_);
  // The flag can still be set after the run loop has stopped; a task accepted then stays queued
  // for the next run. The -1 cannot be taken for an id, since ids start at 1.
  if (!IsRunning()) return -1;
  return submitLocked(std::make_shared<TaskActionAdaptor>(std::move(action)))->GetId();
}

common::Result<std::shared_ptr<Task>> TaskManager::AddResultTask(
    std::shared_ptr<AnyAction> action) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!IsRunning()) return {nullptr, errNotRunning()};
  return {submitLocked(std::move(action)), common::Error()};
}

std::vector<TaskDetail> TaskManager::GetTaskList() {
  std::vector<TaskDetail> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    list.reserve(taskMap_.size());
    for (const auto& [id, task] : taskMap_) list.push_back(task->GetInfo());
  }
  // Sorted after the lock is released, on copies. The map gives ascending ids and the stable sort
  // keeps them among equal times: ids 1, 2, 3 created at 5, 5, 7 are listed as 3, 1, 2.
  std::stable_sort(list.begin(), list.end(), [](const TaskDetail& a, const TaskDetail& b) {
    return a.CreatedAt > b.CreatedAt;
  });
  return list;
}

common::Result<TaskDetail> TaskManager::GetTask(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  // A negative id wraps to a large key, -1 to 4294967295, and ends as not found unless that many
  // ids were given out.
  auto it = taskMap_.find(static_cast<uint32_t>(id));
  if (it == taskMap_.end()) {
    return {TaskDetail{}, common::MgrError(common::ErrNotFound,
                                           "the mgr server could not find the requested resource")};
  }
  return {it->second->GetInfo(), common::Error()};
}

void TaskManager::doRun(const services::Context& ctx) {
  logger_.Infof("[TaskManager] Initializing collector thread");
  // The carried task left the queue before those still in it, so it goes first to keep the order.
  // The move leaves carried_ empty; if the token has already ended, the task stays for a later
  // run.
  if (carried_ && !ctx.Done()) execute(ctx, std::move(carried_));
  while (!ctx.Done()) {
    std::optional<std::shared_ptr<Task>> task = services::Receive(taskCh_, ctx);
    if (!task) break;
    // Taken in the moment the token ended: it would fail at once under the ended token, so it
    // waits for the next run like the tasks still queued.
    if (ctx.Done()) {
      carried_ = std::move(*task);
      break;
    }
    logger_.Debugf("[TaskManager] New request received");
    execute(ctx, std::move(*task));
  }
  logger_.Infof("[TaskManager] shutdown successfully");
}

void TaskManager::execute(const services::Context& ctx, std::shared_ptr<Task> task) {
  // The thread holds its own copies of the token and the task pointer, but TaskCtx gets bare
  // pointers into the manager, so the manager must outlive the thread. The child token ends with
  // the run's token, which is how a stop reaches a running action.
  threads_.Go([this, ctx, task = std::move(task)] {
    auto [token, cancel] = services::Context::WithCancel(ctx);
    TaskCtx taskCtx(token, &logger_, eventRecoder_.get(), notifier_);
    // The outcome is settled inside this call, so a reader can see the task ended a moment before
    // its end line is in the audit log.
    common::Error err = task->Execute(taskCtx, now_);
    const AnyAction& action = task->Action();
    if (err) {
      auditLogger_.Failed(action.Name(), "failed", action.MarshalJSON());
    } else {
      auditLogger_.Info(action.Name(), "completed", action.MarshalJSON());
    }
    cancel();
  });
}

common::Result<std::shared_ptr<TaskResultWaiter<Empty>>> AddTask(
    TaskAdder& adder, std::shared_ptr<taskAction> action) {
  // Uses AddResultTask because a waiter needs the task itself, which the member AddTask reduces to
  // an id.
  auto [task, err] = adder.AddResultTask(std::make_shared<TaskActionAdaptor>(std::move(action)));
  if (err) return {nullptr, err};
  return {std::make_shared<TaskResultWaiter<Empty>>(std::move(task)), common::Error()};
}

}  // namespace tolvamgr::task
