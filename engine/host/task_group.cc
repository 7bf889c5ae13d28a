/*
 * Each task's result travels from its thread to WaitAll through a future.
 */
#include "engine/host/task_group.h"

#include <utility>

namespace tolva {

TaskGroup::~TaskGroup() { WaitAll(); }

void TaskGroup::Run(std::function<int()> task) {
  std::packaged_task<int()> packaged(std::move(task));
  Entry entry;
  entry.result = packaged.get_future();
  std::lock_guard lock(mutex_);
  entry.thread = std::thread(std::move(packaged));
  entries_.push_back(std::move(entry));
}

int TaskGroup::WaitAll() {
  std::lock_guard lock(mutex_);
  int last_error = 0;
  for (Entry& entry : entries_) {
    // Blocks until the task has returned.
    int result = entry.result.get();
    entry.thread.join();
    // A later failure replaces an earlier one: 0, -5, 0, -22 gives -22.
    if (result != 0) last_error = result;
  }
  entries_.clear();
  return last_error;
}

}  // namespace tolva
