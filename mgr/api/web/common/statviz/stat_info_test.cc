/*
 * Checks the copying, bucketing and merging of series on small examples worked out by hand. At and
 * Series build times and points from plain Unix seconds, and Values drops the times so that
 * results compare as lists of numbers. Cases go through GetStatInfo where the choice between
 * copying and bucketing matters, and straight to normalizeStat where the bucket arithmetic does.
 */
#include "mgr/api/web/common/statviz/stat_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvamgr::api::web::statviz {
namespace {

using std::chrono::seconds;

TimePoint At(int64_t unix) {
  return TimePoint(seconds(unix));
}

// By default the points lie at 1000, 1005, 1010 and so on, in the ascending order that
// normalizeStat's scan needs.
DataPointStat Series(const std::vector<double>& values, int64_t first = 1000, int64_t step = 5) {
  DataPointStat out;
  for (size_t i = 0; i < values.size(); ++i) {
    out.push_back({values[i], first + static_cast<int64_t>(i) * step});
  }
  return out;
}

std::vector<double> Values(const DataPointStat& s) {
  std::vector<double> out;
  for (const mon::DataPoint& p : s) out.push_back(p.Value);
  return out;
}

TEST(StatInfoTest, ShortSeriesKeepTheirPointsLessOneTrailingGap) {
  struct Case {
    std::vector<double> in;
    std::vector<double> out;
    double max, min;
  };
  // {5, -1, -1} has more than two points and loses its last; {5, -1} has only two, so its gap
  // stays.
  const Case cases[] = {
      {{5, 7, -1}, {5, 7}, 7, 5},
      {{5, -1}, {5, -1}, 5, 5},
      {{-1}, {-1}, 0, 0},
      {{5, -1, -1}, {5, -1}, 5, 5},  // only one trailing gap goes
      {{-1, -1, -1, -1}, {-1, -1, -1}, 0, 0},
      {{0, 0, 3, 0.5}, {0, 0, 3, 0.5}, 3, 0.5},  // 0 is never the minimum
      {{}, {}, 0, 0},
  };
  for (const Case& k : cases) {
    StatInfo info = GetStatInfo(Series(k.in), At(2000), At(1000), 10);
    EXPECT_EQ(Values(info.Stat), k.out) << k.in.size();
    EXPECT_EQ(info.Max, k.max);
    EXPECT_EQ(info.Min, k.min);
  }
  // 180 points at a limit of 180 are copied; the 181st brings in buckets 905 / 180 = 5 seconds
  // wide, still 180 of them.
  std::vector<double> full(180, 2);
  EXPECT_EQ(GetStatInfo(Series(full), At(1900), At(1000), 180).Stat.size(), 180u);
  full.push_back(2);
  EXPECT_EQ(GetStatInfo(Series(full), At(1905), At(1000), 180).Stat.size(), 180u);
}

TEST(StatInfoTest, BucketsAlignToTheIntervalAndRepeatOnceThePointsRunOut) {
  // Window 1003..1043, limit 4: interval 10, aligned start 1000; bucket i ends at
  // 1000 + (i + 2) * 10, capped at 1043. Points every 5 s from 1000.
  DataPointStat points = Series({2, 4, -1, -1, 6, 8, 1});  // t 1000 .. 1030
  StatInfo info = normalizeStat(points, At(1043), At(1003), 4);
  ASSERT_EQ(info.Stat.size(), 4u);
  std::vector<int64_t> times;
  for (const mon::DataPoint& p : info.Stat) times.push_back(p.Time);
  EXPECT_EQ(times, (std::vector<int64_t>{1020, 1030, 1040, 1043}));
  // [1000, 1020): 2, 4 (the gaps count nothing) -> 3; [1020, 1030): 6, 8 -> 7; then the
  // points run out inside [1030, 1040): 1, and the last bucket scans the same rest again.
  EXPECT_EQ(Values(info.Stat), (std::vector<double>{3, 7, 1, 1}));
  // The largest average, not the largest sample: the raw 8 went into (6 + 8) / 2 = 7.
  EXPECT_EQ(info.Max, 7);
  EXPECT_EQ(info.Min, 1);

  // The first bucket ends at 1020 and takes all four points, averaging only the 5; the second is
  // capped at 1020 and scans them again.
  StatInfo gaps = normalizeStat(Series({-1, -1, -1, 5}), At(1020), At(1000), 2);
  EXPECT_EQ(Values(gaps.Stat), (std::vector<double>{5, 5}));
  StatInfo onlyGaps = normalizeStat(Series({-1, -1, -1}, 1000, 10), At(1030), At(1000), 3);
  EXPECT_EQ(onlyGaps.Stat[0].Value, -1) << "a bucket of missing samples stays a gap";
  EXPECT_EQ(onlyGaps.Max, 0);
}

TEST(StatInfoTest, NoIntervalLeavesTheSeriesAsItIs) {
  DataPointStat points = Series({1, 2, 3, 4});
  for (int limit : {0, -3, 100}) {
    // 100 buckets over 15 s would be 0 s wide.
    StatInfo info = normalizeStat(points, At(1015), At(1000), limit);
    EXPECT_EQ(Values(info.Stat), Values(points)) << limit;
    EXPECT_EQ(info.Max, 4);
  }
  // 4 points exceed a limit of 0, so this reaches normalizeStat, which returns them whole.
  EXPECT_EQ(GetStatInfo(points, At(1015), At(1000), 0).Stat.size(), 4u);
}

TEST(StatInfoTest, MergeKeepsGapsWhereNoSourceHadASample) {
  DataPointStat dest(3, mon::DataPoint{-1, 0});
  // The source is one point shorter, so the third point keeps both its -1 and its time 0.
  Sum(dest, {{3, 10}, {-1, 15}});
  EXPECT_EQ(Values(dest), (std::vector<double>{3, -1, -1}));
  EXPECT_EQ(dest[1].Time, 15) << "the time is taken even without a sample";
  Sum(dest, {{-1, 20}, {4, 25}, {1, 30}});
  EXPECT_EQ(Values(dest), (std::vector<double>{3, 4, 1}));
  EXPECT_EQ(dest[0].Time, 20);
  Sum(dest, {{0, 20}, {0, 25}, {0, 30}, {9, 35}});
  EXPECT_EQ(Values(dest), (std::vector<double>{3, 4, 1})) << "over the receiver's length";
}

}  // namespace
}  // namespace tolvamgr::api::web::statviz
