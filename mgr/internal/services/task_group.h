// Tasks on threads of their own, awaited together. A task that throws ends the process (as an
// unrecovered panic does): no exception leaves a task's thread.
#ifndef TOLVA_MGR_INTERNAL_SERVICES_TASK_GROUP_H_
#define TOLVA_MGR_INTERNAL_SERVICES_TASK_GROUP_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvamgr::services {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread; threads of tasks that have ended are joined first, so a
  // long-lived group holds only the threads of its live tasks.
  void Go(std::function<void()> fn);
  // Waits until every task started so far has returned.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

// A fixed-rate tick: each tick is one period after the previous one, whatever the work took.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now()) {}
  // The time of the next tick. Ticks missed while the caller worked are dropped, as a
  // ticker's queue of one drops them.
  std::chrono::steady_clock::time_point Next() {
    next_ += period_;
    auto now = std::chrono::steady_clock::now();
    if (next_ < now) next_ = now;
    return next_;
  }

 private:
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace tolvamgr::services

#endif  // TOLVA_MGR_INTERNAL_SERVICES_TASK_GROUP_H_
