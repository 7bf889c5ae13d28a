#include "sim/wdk/free_runs.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kPage = 4096;

// First fit by address whatever the lengths, with alignment, splitting and
// merging.
TEST(FreeRuns, TakesTheLowestRunThatHoldsTheRequest) {
  sim::FreeRuns runs;
  runs.Add(1 * kPage, 1 * kPage);
  runs.Add(3 * kPage, 2 * kPage);
  runs.Add(8 * kPage, 8 * kPage);
  runs.Add(100 * kPage, 64 * kPage);

  EXPECT_EQ(runs.Take(2 * kPage, kPage, 0), 3 * kPage);            // not the larger runs above it
  EXPECT_EQ(runs.Take(1 * kPage, kPage, 0), 1 * kPage);            // a one-page hole first
  EXPECT_EQ(runs.Take(4 * kPage, 8 * kPage, 0), 8 * kPage);        // aligned start of a run
  EXPECT_EQ(runs.Take(4 * kPage, 16 * kPage, 0), 112 * kPage);     // 12..16 is left but unaligned
  EXPECT_EQ(runs.Take(2 * kPage, 4 * kPage, kPage), 103 * kPage);  // 104 with the base added
  EXPECT_EQ(runs.Take(100 * kPage, kPage, 0), std::nullopt);

  // Giving pages back merges them with both neighbours into one run.
  runs.Add(103 * kPage, 2 * kPage);
  runs.Add(112 * kPage, 4 * kPage);
  EXPECT_EQ(runs.Take(64 * kPage, kPage, 0), 100 * kPage);
  runs.Clear();
  EXPECT_EQ(runs.Take(kPage, kPage, 0), std::nullopt);
}

}  // namespace
