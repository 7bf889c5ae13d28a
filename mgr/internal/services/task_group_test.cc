// Task groups: every task awaited, ended tasks reaped while the group lives.

#include "mgr/internal/services/task_group.h"

#include <dirent.h>

#include <atomic>

#include <gtest/gtest.h>

namespace tolvamgr::services {
namespace {

int ThreadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count;
}

TEST(TaskGroupTest, WaitAwaitsEveryTaskAndEndedTasksDoNotPileUp) {
  std::atomic<int> done{0};
  TaskGroup group;
  int before = ThreadCount();
  for (int i = 0; i < 200; ++i) {
    group.Go([&] { ++done; });
    while (done.load() <= i) std::this_thread::yield();
  }
  // The group joins the threads of ended tasks as it starts new ones.
  EXPECT_LE(ThreadCount(), before + 2);
  for (int i = 0; i < 5; ++i) {
    group.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    });
  }
  group.Wait();
  EXPECT_EQ(done.load(), 205);
}

}  // namespace
}  // namespace tolvamgr::services
