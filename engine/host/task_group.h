// Gives each item its own thread for its work and gathers what they return.

#ifndef TOLVA_ENGINE_HOST_TASK_GROUP_H_
#define TOLVA_ENGINE_HOST_TASK_GROUP_H_

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tolva {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins what WaitAll has not: no thread outlives its group.
  ~TaskGroup();

  // Starts `task` on a thread of its own.
  void Run(std::function<int()> task);
  // Joins the tasks' threads in the order they started and empties the
  // group. Returns the non-zero result of the last-started task that had one,
  // or 0.
  int WaitAll();

 private:
  struct Entry {
    std::future<int> result;
    std::thread thread;
  };

  std::mutex mutex_;
  std::vector<Entry> entries_;  // start order
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_TASK_GROUP_H_
