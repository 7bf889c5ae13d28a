/*
 * Starts one thread per listed result and checks that start order decides which error is reported.
 */
#include "engine/host/task_group.h"

#include <vector>

#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(TaskGroupTest, LastNonZeroResultInStartOrder) {
  struct Case {
    std::vector<int> results;
    int expected;
  };
  // In the second row the closing 0 does not replace -5.
  const Case cases[] = {
      {{0, -5, 0, -22}, -22},
      {{-22, -5, 0}, -5},
      {{0, 0, 0}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    TaskGroup group;
    for (int r : c.results) group.Run([r] { return r; });
    EXPECT_EQ(group.WaitAll(), c.expected);
    EXPECT_EQ(group.WaitAll(), 0);  // emptied
  }
}

}  // namespace
}  // namespace tolva
