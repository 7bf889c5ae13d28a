/*
 * Takes a statistics request from its parameters to the chart JSON. getQueryDate fixes the time
 * window, calcResolution the sample step and parseQueryIndex the keys of the wanted series;
 * combineDataMap fills a map under such keys, and buildResponse looks them up again section by
 * section. The tables here are indexed by the numeric value of IndexAttr, so a change to that enum
 * must be carried into each of them.
 */
#include "mgr/api/web/statistic/statistic_query.h"

#include <array>

#include "mgr/internal/common/enums.h"

namespace tolvamgr::api::web::statistic {

namespace core = ::tolvamgr::common;
using std::chrono::seconds;
using Json = nlohmann::ordered_json;

const std::map<int64_t, seconds>& quickOffsetMap() {
  static const std::map<int64_t, seconds> table = {
      {0, seconds(1800)},  {1, seconds(3600)},   {2, seconds(21600)},   {3, seconds(43200)},
      {4, seconds(86400)}, {5, seconds(604800)}, {6, seconds(2592000)}, {7, seconds(31536000)},
  };
  return table;
}

namespace {

// A member that must be there and be an unsigned integer (non-zero when `nonZero`).
core::Result<uint64_t> Unsigned(const nlohmann::json& params, const char* key, bool nonZero) {
  // The JSON library holds a non-negative number as signed or unsigned depending on how it was
  // made, so both kinds are accepted and the sign is tested apart. Without that test -1 would
  // convert to 18446744073709551615.
  if (!params.is_object() || !params.contains(key) || !params[key].is_number_integer() ||
      (!params[key].is_number_unsigned() && params[key].get<int64_t>() < 0)) {
    return {0, core::Errorf("Key: '%s' Error:Field validation failed on the 'required' tag", key)};
  }
  uint64_t value = params[key].get<uint64_t>();
  // Zero gets the same message as an absent key, so a picked start of 0 is refused as missing.
  if (nonZero && value == 0) {
    return {0, core::Errorf("Key: '%s' Error:Field validation failed on the 'required' tag", key)};
  }
  return {value, {}};
}

}  // namespace

core::Result<std::pair<TimePoint, TimePoint>> getQueryDate(const std::string& type,
                                                           const nlohmann::json& params,
                                                           TimePoint now) {
  if (type == "quick") {
    if (!params.is_object() || !params.contains("range") || !params["range"].is_number_integer()) {
      return {{},
              core::NewError("Key: 'RangeParams.Range' Error:Field validation for 'Range' "
                             "failed on the 'required' tag")};
    }
    auto it = quickOffsetMap().find(params["range"].get<int64_t>());
    if (it == quickOffsetMap().end()) return {{}, core::NewError("invalid range parameter")};
    return {{now - it->second, now}, {}};
  }
  if (type == "picker") {
    // Both ends are checked before they are compared, so a bad bound gives an error, while two
    // good bounds in the wrong order give a successful but empty window.
    auto [start, startErr] = Unsigned(params, "start", true);
    if (startErr) return {{}, startErr};
    auto [end, endErr] = Unsigned(params, "end", true);
    if (endErr) return {{}, endErr};
    if (start < end) {
      return {{TimePoint(seconds(static_cast<int64_t>(start))),
               TimePoint(seconds(static_cast<int64_t>(end)))},
              {}};
    }
    return {{now, now}, {}};
  }
  // Ignores the parameters, which may even be null. The length equals the window of the realtime
  // cache refresh, so cached and directly computed answers span the same time.
  if (type == "realtime") return {{now - seconds(300), now}, {}};
  return {{}, core::NewError("unknown query type")};
}

seconds calcResolution(TimePoint start, TimePoint end) {
  const int64_t secs = std::chrono::duration_cast<seconds>(end - start).count();
  int64_t result = 5;
  // The steps must stay in ascending order, as the first one that leaves too few samples ends the
  // search. For 7 days, 604800 / 120 = 5040 is enough and 604800 / 600 = 1008 is not, so the step
  // is 120. The division truncates: 239999 s gives 1999 at 120 and stays at 5.
  for (int64_t v : {120, 600, 1800, 3600, 7200}) {
    if (secs / v < 2000) break;
    result = v;
  }
  return seconds(result);
}

// Gives three entries per uuid and wanted kind, so two uuids with read and aggregated make 12.
// With no kind wanted the list is empty, and a uuid given twice is listed twice.
std::vector<statisticIndex> parseQueryIndex(const std::vector<uint64_t>& targets,
                                            const StatisticsPreference& preference) {
  std::vector<statisticIndex> out;
  auto add = [&](uint64_t uuid, ReadWriteAttr rw) {
    for (IndexAttr ia : {IA_IOPS, IA_THROUGHPUT, IA_LATENCY}) out.push_back({uuid, rw, ia});
  };
  for (uint64_t uuid : targets) {
    if (preference.Read) add(uuid, RWA_READ);
    if (preference.Write) add(uuid, RWA_WRITE);
    if (preference.Agg) add(uuid, RWA_AGG);
  }
  return out;
}

namespace {

// Returns a reference to a shared empty series for a name the file lacks, so callers need no
// special case and no samples are copied. Otherwise the reference points into the file and lasts
// as long as it does.
const statviz::DataPointStat& Series(const mon::RRDData& file, core::RrdDataName name) {
  static const statviz::DataPointStat kNone;
  auto it = file.DataPoint.find(name);
  return it == file.DataPoint.end() ? kNone : it->second;
}

}  // namespace

statisticQueryResult combineDataMap(const std::map<uint64_t, mon::RRDData>& data,
                                    const statisticCombineParams& params) {
  statisticQueryResult result;
  const TimePoint start = params.StartDate;
  const TimePoint end = params.EndDate;
  auto shape = [&](const statviz::DataPointStat& s) {
    return statviz::GetStatInfo(s, end, start, kChartPoints);
  };
  // Rows follow IndexAttr, as the loop casts the row number to that enum; column 0 is read, column
  // 1 write.
  static constexpr std::array<std::array<core::RrdDataName, 2>, 3> kNames{{
      {core::RDN_IOPS_R, core::RDN_IOPS_W},
      {core::RDN_THROUGHPUT_R, core::RDN_THROUGHPUT_W},
      {core::RDN_LATENCY_R, core::RDN_LATENCY_W},
  }};
  for (uint64_t uuid : params.Targets) {
    auto it = data.find(uuid);
    // No key is stored for such a target, and buildResponse then draws no line for it.
    if (it == data.end() || it->second.Count <= 0) continue;
    const mon::RRDData& file = it->second;
    for (size_t ia = 0; ia < kNames.size(); ++ia) {
      const auto index = static_cast<IndexAttr>(ia);
      const statviz::DataPointStat& read = Series(file, kNames[ia][0]);
      const statviz::DataPointStat& write = Series(file, kNames[ia][1]);
      if (params.Preference.Read) result.Data[{uuid, RWA_READ, index}] = shape(read);
      if (params.Preference.Write) result.Data[{uuid, RWA_WRITE, index}] = shape(write);
      if (params.Preference.Agg) {
        // Starts as Count samples of -1, the value of a gap, and adds both directions into them.
        // Read -1 with write 50 gives 50, and 100 with 50 gives 150.
        statviz::DataPointStat agg(static_cast<size_t>(file.Count), mon::DataPoint{-1, 0});
        statviz::Sum(agg, read);
        statviz::Sum(agg, write);
        result.Data[{uuid, RWA_AGG, index}] = shape(agg);
      }
    }
    // 400 samples give 180, 180 give 179 and 3 give 2; a file with fewer than 3 leaves Count as it
    // was. With several targets the last one that has at least 3 samples decides.
    if (file.Count > kChartPoints) {
      result.Count = kChartPoints;
    } else if (file.Count >= 3) {
      result.Count = file.Count - 1;
    }
  }
  return result;
}

namespace {

Json Points(const statviz::DataPointStat& stat) {
  Json points = Json::array();
  for (const mon::DataPoint& p : stat) points.push_back({{"v", p.Value}, {"t", p.Time}});
  return points;
}

struct Chart {
  double metrics = 0;
  double maximum = 0;
  // Starts as an array because a default JSON value is null: a chart without series is sent as [].
  Json lines = Json::array();
};

}  // namespace

Json buildResponse(const statisticQueryResult& result, const std::vector<sectionInfo>& sections,
                   const StatisticsPreference& preference) {
  // Only a missing section list gives null; a section without targets still gets its entry with
  // three empty charts.
  if (sections.empty()) return {{"sections", nullptr}};
  Json out = Json::array();
  for (const sectionInfo& section : sections) {
    std::array<Chart, 3> charts;
    // Zero stands for no positive minimum found yet.
    std::array<double, 3> positiveMin{0, 0, 0};
    for (const sectionTarget& target : section) {
      struct Kind {
        bool wanted;
        ReadWriteAttr rw;
        const char* suffix;
      };
      // Sets the order of a target's lines and the suffix that tells them apart: "VD-0", "VD-0 R",
      // "VD-0 W".
      const Kind kinds[] = {{preference.Agg, RWA_AGG, ""},
                            {preference.Read, RWA_READ, " R"},
                            {preference.Write, RWA_WRITE, " W"}};
      for (const Kind& kind : kinds) {
        if (!kind.wanted) continue;
        for (size_t ia = 0; ia < charts.size(); ++ia) {
          auto it = result.Data.find({target.Uuid, kind.rw, static_cast<IndexAttr>(ia)});
          if (it == result.Data.end()) continue;
          Chart& chart = charts[ia];
          chart.lines.push_back({{"name", target.Name + kind.suffix},
                                 {"uuid", target.UuidStr},
                                 {"points", Points(it->second.Stat)}});
          if (it->second.Max > chart.maximum) chart.maximum = it->second.Max;
          const double min = it->second.Min;
          // Minima of 0 or less are passed over, as an idle series would otherwise win each time:
          // from 0, 2.5 and 1 the result is 1.
          if (min > 0 && (positiveMin[ia] == 0 || min < positiveMin[ia])) positiveMin[ia] = min;
        }
      }
    }
    // IOPS and throughput show their peak; latency shows its best (smallest) figure.
    charts[IA_IOPS].metrics = charts[IA_IOPS].maximum;
    charts[IA_THROUGHPUT].metrics = charts[IA_THROUGHPUT].maximum;
    charts[IA_LATENCY].metrics = positiveMin[IA_LATENCY];
    Json entry;
    // Same order as IndexAttr, and the ordered JSON type keeps it in the answer.
    const char* names[] = {"iops", "throughput", "latency"};
    for (size_t ia = 0; ia < charts.size(); ++ia) {
      entry[names[ia]] = {{"metrics", charts[ia].metrics},
                          {"lines", charts[ia].lines},
                          {"maximum", charts[ia].maximum}};
    }
    out.push_back(entry);
  }
  return {{"sections", out}};
}

}  // namespace tolvamgr::api::web::statistic
