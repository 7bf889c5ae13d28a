/*
 * Checks ShortDuration against exact texts, from zero through each unit up to hours, plus a
 * negative duration.
 */
#include "mgr/api/common/layers/logger_to_file.h"

#include <gtest/gtest.h>

namespace tolvamgr::api::layers {
namespace {

using std::chrono::nanoseconds;

TEST(ShortDurationTest, EachUnitInItsShortForm) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},         {812, "812ns"},       {12500, "12.5µs"},      {1234567, "1.234567ms"},
      {1000000, "1ms"},  {2500000000, "2.5s"}, {90000000000, "1m30s"}, {3723000000000, "1h2m3s"},
      {-1500, "-1.5µs"},
  };
  // 3723 s is 3600 + 120 + 3, hence "1h2m3s"; the streamed count identifies a failing case.
  for (const Case& c : cases) EXPECT_EQ(ShortDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace tolvamgr::api::layers
