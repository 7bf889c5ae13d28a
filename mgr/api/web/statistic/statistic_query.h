// The statistics page's query rules: the quick ranges, the query window, the step that keeps
// enough samples, the series a query names, their combination from the statistics files and
// the chart answer built from them.
#ifndef TOLVA_MGR_API_WEB_STATISTIC_STATISTIC_QUERY_H_
#define TOLVA_MGR_API_WEB_STATISTIC_STATISTIC_QUERY_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgr/api/web/common/statviz/stat_info.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/mon/series.h"

namespace tolvamgr::api::web::statistic {

using statviz::TimePoint;

// The points of one chart series at most, whatever the window.
inline constexpr int kChartPoints = 180;

enum ReadWriteAttr : uint8_t { RWA_AGG = 0, RWA_READ = 1, RWA_WRITE = 2 };
enum IndexAttr : uint8_t { IA_IOPS = 0, IA_THROUGHPUT = 1, IA_LATENCY = 2 };

// Names one chart series.
struct statisticIndex {
  uint64_t Uuid = 0;
  ReadWriteAttr RwAttr = RWA_AGG;
  IndexAttr IaAttr = IA_IOPS;
  auto operator<=>(const statisticIndex&) const = default;
};

struct StatisticsPreference {
  bool Agg = false;
  bool Read = false;
  bool Write = false;
};

struct statisticQueryResult {
  int64_t Count = 0;
  std::map<statisticIndex, statviz::StatInfo> Data;
};

struct statisticCombineParams {
  TimePoint StartDate;
  TimePoint EndDate;
  StatisticsPreference Preference;
  std::vector<uint64_t> Targets;
};

struct sectionTarget {
  std::string Name;
  uint64_t Uuid = 0;
  std::string UuidStr;  // as the request gave it
};
using sectionInfo = std::vector<sectionTarget>;

// Keys 0 to 7: 30 min, 1 h, 6 h, 12 h, 24 h, 7 d, 30 d, 365 d.
const std::map<int64_t, std::chrono::seconds>& quickOffsetMap();

// The query window of "type" and "params" at `now`; "invalid range parameter", "unknown
// query type" or the decoder's complaint on failure. A picked window whose start is not
// before its end is the empty window (now, now).
::tolvamgr::common::Result<std::pair<TimePoint, TimePoint>> getQueryDate(
    const std::string& type, const nlohmann::json& params, TimePoint now);

// The coarsest of 5, 120, 600, 1800, 3600, 7200 s that still leaves 2000 samples (5 s when
// none does).
std::chrono::seconds calcResolution(TimePoint start, TimePoint end);

// Per uuid: read, then write, then aggregated, each IOPS, throughput, latency.
std::vector<statisticIndex> parseQueryIndex(const std::vector<uint64_t>& targets,
                                            const StatisticsPreference& preference);

// Virtual and physical drives: the requested series of each target with points, at most 180
// points each.
statisticQueryResult combineDataMap(const std::map<uint64_t, mon::RRDData>& data,
                                    const statisticCombineParams& params);

// {"sections": [...]} with one entry of three charts per section; null for no sections.
nlohmann::ordered_json buildResponse(const statisticQueryResult& result,
                                     const std::vector<sectionInfo>& sections,
                                     const StatisticsPreference& preference);

}  // namespace tolvamgr::api::web::statistic

#endif  // TOLVA_MGR_API_WEB_STATISTIC_STATISTIC_QUERY_H_
