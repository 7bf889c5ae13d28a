/*
 * Reads statistics files back as one series of timed points per data source. getAllDeviceData
 * reduces each path to a bare name, takes the drive's uuid from its end and has getData fetch the
 * file; getData splits the flat table of rows into columns and files each under the identifier
 * from getTargetDataName. Steps without a value become -1, the mark that DataPoint::Sum
 * understands. Unknown source names and malformed uuids raise a panic instead of returning an
 * error.
 */
#include "mgr/internal/mon/series.h"

#include <cmath>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/rrd/rrd.h"

namespace tolvamgr::mon {

void DataPoint::Sum(const DataPoint& other) {
  Time = other.Time;
  // Written as a negation so that NaN, which fails every comparison, is skipped along with -1; the
  // time has been taken by then.
  if (!(other.Value >= 0)) return;
  Value = Value == -1 ? other.Value : Value + other.Value;
}

void to_json(nlohmann::json& j, const DataPoint& p) {
  j = {{"v", p.Value}, {"t", p.Time}};
}

common::RrdDataName getTargetDataName(const std::string& name) {
  for (const rrd::DataStore& ds : rrd::AllDataStores()) {
    if (ds.Name == name) return ds.DataName;
  }
  log::RaisePanic("[Mon] get target data type failed: " + name);
}

RRDData getData(const std::string& name, std::chrono::seconds resolution, rrd::TimePoint start,
                rrd::TimePoint end) {
  rrd::FetchAnswer fetched = rrd::FetchRRD(name, "AVERAGE", start, resolution, end);
  RRDData data;
  const size_t columns = fetched.names.size();
  const int64_t fetch_start = rrd::UnixSeconds(fetched.start);
  const int64_t step = fetched.step.count();
  for (size_t i = 0; i < columns; ++i) {
    std::vector<DataPoint> series;
    // Values lie row by row, so a column is every columns-th one: with 6 columns, column 2 is at
    // 2, 8, 14. Times count from the start the read answered, not the one asked for.
    for (size_t j = i, k = 0; j < fetched.values.size(); j += columns, ++k) {
      double v = fetched.values[j];
      series.push_back({std::isnan(v) ? -1 : v, fetch_start + static_cast<int64_t>(k) * step});
    }
    data.DataPoint[getTargetDataName(fetched.names[i])] = std::move(series);
  }
  data.Count = fetched.count;
  data.Step = step;
  data.Start = static_cast<uint64_t>(fetch_start);
  return data;
}

std::map<uint64_t, RRDData> getAllDeviceData(const std::vector<std::string>& paths,
                                             std::chrono::seconds resolution, rrd::TimePoint start,
                                             rrd::TimePoint end) {
  std::map<uint64_t, RRDData> all;
  const std::string folder = rrd::Folder();
  for (std::string name : paths) {
    // The name is a copy, cut from both ends: folder + "DISK_vd_77.rrd" becomes "DISK_vd_77",
    // whose uuid is 77. Without an underscore, rfind's npos + 1 is 0 and the whole name is parsed.
    if (name.ends_with(".rrd")) name.resize(name.size() - 4);
    if (name.starts_with(folder)) name = name.substr(folder.size());
    auto [uuid, err] = common::ParseUint64(name.substr(name.rfind('_') + 1));
    if (err) log::Panicf("[Mon] parse rrd file uuid failed: %s", err.Message());
    all[uuid] = getData(name, resolution, start, end);
  }
  return all;
}

}  // namespace tolvamgr::mon
