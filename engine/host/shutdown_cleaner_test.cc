/*
 * Each clean-up appends its own letter to a string, which then shows which ones ran and in what
 * order.
 */
#include "engine/host/shutdown_cleaner.h"

#include <string>

#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(ShutdownCleanerTest, RunsNewestFirstOnceAndDismisses) {
  std::string order;
  ShutdownCleaner cleaner;
  cleaner.Add([&] { order += "A"; });
  cleaner.Add([&] { order += "B"; });
  cleaner.Add([&] { order += "C"; });
  cleaner.RunAll();
  EXPECT_EQ(order, "CBA");
  cleaner.RunAll();  // emptied: nothing runs twice
  EXPECT_EQ(order, "CBA");

  cleaner.Add([&] { order += "X"; });
  cleaner.Dismiss();
  cleaner.RunAll();
  EXPECT_EQ(order, "CBA");
}

TEST(ShutdownCleanerTest, DestructionRunsWhatIsLeft) {
  // Declared outside the block because the clean-ups still write to it when the cleaner is
  // destroyed at the closing brace.
  std::string order;
  {
    ShutdownCleaner cleaner;
    cleaner.Add([&] { order += "A"; });
    cleaner.Add([&] { order += "B"; });
  }
  EXPECT_EQ(order, "BA");
}

}  // namespace
}  // namespace tolva
