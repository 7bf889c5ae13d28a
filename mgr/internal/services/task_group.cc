/*
 * Runs each task on its own thread and joins it either in a later Go, once its done flag is set,
 * or in Wait.
 */
#include "mgr/internal/services/task_group.h"

#include "mgr/internal/log/panic.h"

namespace tolvamgr::services {

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(tasks_, [](Task& task) {
    if (!task.done->load()) return false;
    task.thread.join();  // the task has returned: its thread is ending
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      log::RunGuarded(fn);
                      done->store(true);
                    }),
                    done});
}

void TaskGroup::Wait() {
  // Joining happens outside the lock, so Go stays usable meanwhile; the loop repeats until no
  // tasks are left, which also covers those added during a pass.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Task& task : tasks) task.thread.join();
  }
}

}  // namespace tolvamgr::services
