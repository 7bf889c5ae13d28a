// Turns a raw statistics series into what a chart draws: at most `limit` points, with the
// series' largest value and its smallest positive one. A negative value is a time without
// a sample.
#ifndef TOLVA_MGR_API_WEB_COMMON_STATVIZ_STAT_INFO_H_
#define TOLVA_MGR_API_WEB_COMMON_STATVIZ_STAT_INFO_H_

#include <vector>

#include "mgr/internal/mon/series.h"
#include "mgr/internal/rrd/value_text.h"

namespace tolvamgr::api::web::statviz {

using DataPointStat = std::vector<mon::DataPoint>;
using TimePoint = rrd::TimePoint;

struct StatInfo {
  DataPointStat Stat;
  double Max = 0;  // never below 0
  double Min = 0;  // the smallest value above 0; 0 when there is none
};

// Merges `source` into `dest` index by index over dest's length: a point takes the source's
// time, and a source sample (>= 0) replaces "no sample" (-1) or is added.
void Sum(DataPointStat& dest, const DataPointStat& source);

// A series of at most `limit` points keeps them (less one trailing gap when it holds more
// than two); a longer one is spread over `limit` buckets.
StatInfo GetStatInfo(const DataPointStat& points, TimePoint endDate, TimePoint startDate,
                     int limit);

// `limit` buckets aligned to whole intervals of (end - start) / limit seconds, the first
// ending two intervals after the aligned start, each the average of its samples (-1 when it
// has none), times capped at `endDate`. Once the points run out, the later buckets repeat
// the last average. A limit of 0 or below, or a window shorter than `limit` seconds, has no
// buckets to make: the series is returned unchanged, with its Max and Min.
StatInfo normalizeStat(const DataPointStat& points, TimePoint endDate, TimePoint startDate,
                       int limit);

}  // namespace tolvamgr::api::web::statviz

#endif  // TOLVA_MGR_API_WEB_COMMON_STATVIZ_STAT_INFO_H_
