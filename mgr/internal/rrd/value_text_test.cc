// The texts handed to the statistics library: archives, data sources, durations and values.

#include "mgr/internal/rrd/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mgr/internal/rrd/data_store.h"

namespace tolvamgr::rrd {
namespace {

using namespace std::chrono;

// Pins the exact texts and their order, since a file's archives are laid out in the order they are
// passed.
TEST(ArchiveTextsTest, EightAveragesFinestFirst) {
  const std::vector<std::string> want = {
      "RRA:AVERAGE:0.5:5s:24h0m0s",        "RRA:AVERAGE:0.5:2m0s:168h0m0s",
      "RRA:AVERAGE:0.5:10m0s:720h0m0s",    "RRA:AVERAGE:0.5:30m0s:2160h0m0s",
      "RRA:AVERAGE:0.5:1h0m0s:4320h0m0s",  "RRA:AVERAGE:0.5:2h0m0s:8640h0m0s",
      "RRA:AVERAGE:0.5:3h0m0s:17280h0m0s", "RRA:AVERAGE:0.5:5h0m0s:25920h0m0s",
  };
  EXPECT_EQ(ArchiveTexts(), want);
}

// The pairs sit on both sides of each unit change: 60 s turns into 1m0s and 3600 s into 1h0m0s,
// where the zero minutes stay because hours are shown.
TEST(DurationTextTest, LeadingZeroUnitsLeftOutSmallerOnesKept) {
  const std::pair<seconds, const char*> cases[] = {
      {seconds(0), "0s"},           {seconds(5), "5s"},        {seconds(60), "1m0s"},
      {seconds(61), "1m1s"},        {seconds(3600), "1h0m0s"}, {seconds(3601), "1h0m1s"},
      {hours(25920), "25920h0m0s"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(DurationText(d), text) << d.count();
}

// Both switches to exponent form are tested from either side: 0.0001 stays plain and 1e-05 does
// not, 1e20 is written out and 1e21 is not. 100.0 / 3 needs 17 digits to read back unchanged.
TEST(DoubleTextTest, ShortestRoundTripWithExponentOutsideMinusFourToTwenty) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {100, "100"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {104857600, "104857600"},
      {100.0 / 3, "33.333333333333336"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(DoubleText(v), text);
}

TEST(JoinSampleTest, TimeThenValuesInTheirOwnForms) {
  // The 999 ms must be cut off, not rounded up to 1700000001.
  TimePoint at = TimePoint(seconds(1700000000)) + milliseconds(999);
  // Holds each alternative of Value. The uint64_t is the largest there is and would lose its last
  // digits as a double; 0.0 has to come out as plain 0.
  const Value values[] = {12.5, uint64_t{18446744073709551615u}, int64_t{-3}, 0.0};
  EXPECT_EQ(JoinSample(at, values), "1700000000:12.5:18446744073709551615:-3:0");
}

TEST(DataStoreTest, SourcesAndTheirTexts) {
  auto names = [](std::span<const DataStore> list) {
    std::string joined;
    for (const DataStore& ds : list) joined += ds.Name + " ";
    return joined;
  };
  EXPECT_EQ(names(GetDiskStat()), "R W RT WT RL WL ");
  EXPECT_EQ(names(GetCPUStat()), "USER SYS IDLE ");
  EXPECT_EQ(names(GetMemStat()), "USED FREE CACHE BUFFER ");
  EXPECT_EQ(names(AllDataStores()), "R W RT WT RL WL USER SYS IDLE USED FREE CACHE BUFFER ");
  // The two texts differ in their upper limit: 100 for a CPU share, the largest uint64_t for a
  // memory amount.
  EXPECT_EQ(DataSourceText(GetCPUStat()[0]), "DS:USER:GAUGE:10:0:100");
  EXPECT_EQ(DataSourceText(GetMemStat()[0]), "DS:USED:GAUGE:10:0:18446744073709551615");
  // The numbers skip 3 and 6, so DataName is not the position in the list: RT is at index 2 but
  // has 4.
  const int want_data_names[] = {1, 2, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < AllDataStores().size(); ++i) {
    EXPECT_EQ(AllDataStores()[i].DataName, want_data_names[i]) << AllDataStores()[i].Name;
  }
}

}  // namespace
}  // namespace tolvamgr::rrd
