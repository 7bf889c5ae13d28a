/*
 * Cuts a series down to a point limit for a chart and takes the extremes of what remains.
 * GetStatInfo copies a series that fits and hands a longer one to normalizeStat, which averages it
 * into time buckets. Both build Max and Min through Take from the points they return, so a
 * bucketed series reports the extremes of its averages. Sum stands apart and merges one series
 * into another in place.
 */
#include "mgr/api/web/common/statviz/stat_info.h"

#include <chrono>
#include <cstdint>

namespace tolvamgr::api::web::statviz {

namespace {

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void Take(double value, double& max, double& min) {
  if (value > max) max = value;
  // Min starts at 0, meaning none yet, so the first positive value is taken whatever its size.
  if (value > 0 && (min == 0 || value < min)) min = value;
}

}  // namespace

void Sum(DataPointStat& dest, const DataPointStat& source) {
  for (size_t i = 0; i < dest.size() && i < source.size(); ++i) dest[i].Sum(source[i]);
}

StatInfo GetStatInfo(const DataPointStat& points, TimePoint endDate, TimePoint startDate,
                     int limit) {
  if (static_cast<int64_t>(points.size()) > limit) {
    return normalizeStat(points, endDate, startDate, limit);
  }
  size_t n = points.size();
  if (n > 2 && points[n - 1].Value < 0) --n;
  StatInfo info;
  info.Stat.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(n));
  for (const mon::DataPoint& p : info.Stat) Take(p.Value, info.Max, info.Min);
  return info;
}

StatInfo normalizeStat(const DataPointStat& points, TimePoint endDate, TimePoint startDate,
                       int limit) {
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(endDate - startDate).count();
  const int64_t interval = limit > 0 ? secs / limit : 0;
  if (limit <= 0 || interval <= 0) {
    // No bucket width to divide by: the input as it came.
    StatInfo info;
    info.Stat = points;
    for (const mon::DataPoint& p : info.Stat) Take(p.Value, info.Max, info.Min);
    return info;
  }
  const int64_t start = UnixSeconds(startDate);
  const int64_t end = UnixSeconds(endDate);
  // % rounds toward zero, so a start before 1970 leaves a negative remainder: -3 % 10 is -3, made
  // 7, and the start aligns down to -10.
  int64_t rem = start % interval;
  if (rem < 0) rem += interval;
  const int64_t aligned = start - rem;

  StatInfo info;
  info.Stat.assign(static_cast<size_t>(limit), mon::DataPoint{-1, 0});
  size_t cursor = 0;
  for (int i = 0; i < limit; ++i) {
    int64_t bucketEnd = aligned + (i + 2) * interval;
    if (end < bucketEnd) bucketEnd = end;
    mon::DataPoint& bucket = info.Stat[static_cast<size_t>(i)];
    bucket.Time = bucketEnd;
    double total = 0;
    int count = 0;
    size_t scan = cursor;
    // Needs points in ascending time, since the scan stops at the first one at or past the
    // bucket's end. A point exactly at endDate falls in no bucket.
    for (; scan < points.size() && points[scan].Time < bucketEnd; ++scan) {
      if (points[scan].Value >= 0) {
        total += points[scan].Value;
        ++count;
      }
    }
    // When the points ran out, the next bucket scans the same rest again.
    if (scan < points.size()) cursor = scan;
    if (count > 0) {
      bucket.Value = total / count;
      Take(bucket.Value, info.Max, info.Min);
    }
  }
  return info;
}

}  // namespace tolvamgr::api::web::statviz
