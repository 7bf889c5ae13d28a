#include "mgr/internal/services/task_group.h"

#include "mgr/internal/log/panic.h"

namespace tolvamgr::services {

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.emplace_back([fn = std::move(fn)] { log::RunGuarded(fn); });
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (std::thread& t : threads) t.join();
  }
}

}  // namespace tolvamgr::services
