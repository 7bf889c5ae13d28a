/*
 * Checks the seconds helpers against exact times on a ManualClock, and the system clock against a
 * real date and a real pause.
 */
#include "engine/platform/clock.h"

#include <gtest/gtest.h>

#include "engine/platform/manual_clock.h"

namespace tolva {
namespace {

using std::chrono::milliseconds;

TEST(ClockTest, SecondsOfTheManualClockMoveWithItsSleeps) {
  ManualClock clock(1700000000);
  EXPECT_EQ(wall_seconds(&clock), 1700000000);
  EXPECT_EQ(now_seconds(&clock), 0);
  clock.Sleep(milliseconds(1500));
  clock.Advance(milliseconds(600));
  // 1500 ms slept and 600 ms advanced make 2100 ms, so both clocks have moved by 2 whole seconds.
  EXPECT_EQ(wall_seconds(&clock), 1700000002);
  EXPECT_EQ(now_seconds(&clock), 2);
  clock.SetWallSeconds(-1);  // before 1970: whole seconds round down
  clock.Advance(milliseconds(1));
  // The wall clock stands at -999 ms, where plain division would give 0.
  EXPECT_EQ(wall_seconds(&clock), -1);
  // Advance moves the time but is not listed as a pause.
  EXPECT_EQ(clock.pauses(), std::vector<milliseconds>{milliseconds(1500)});
}

TEST(ClockTest, SystemClockTellsTheDateAndNeverGoesBack) {
  Clock* clock = Clock::Default();
  EXPECT_GT(wall_seconds(clock), 1600000000);  // after September 2020
  int64_t before = clock->SteadyMillis();
  clock->Sleep(milliseconds(2));
  EXPECT_GE(clock->SteadyMillis() - before, 2);
}

}  // namespace
}  // namespace tolva
