// Statistics files read back into time series for the web API's dashboard and statistics.
#ifndef TOLVA_MGR_INTERNAL_MON_SERIES_H_
#define TOLVA_MGR_INTERNAL_MON_SERIES_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/rrd/value_text.h"

namespace tolvamgr::mon {

struct DataPoint {
  // -1: no data.
  double Value = 0;
  // Unix seconds.
  int64_t Time = 0;

  // Takes the other's time; a value of 0 or more replaces "no data" or is added.
  void Sum(const DataPoint& other);
};
// {"v": value, "t": time}.
void to_json(nlohmann::json& j, const DataPoint& p);

struct RRDData {
  std::map<common::RrdDataName, std::vector<::tolvamgr::mon::DataPoint>> DataPoint;
  // The file's rows as the read answers them, minus one.
  int64_t Count = 0;
  int64_t Step = 0;
  uint64_t Start = 0;
};

// The series of a data-source name; a name outside the thirteen raises
// "[Mon] get target data type failed: <name>".
common::RrdDataName getTargetDataName(const std::string& name);

// One file (its name without folder and extension) read at `resolution` from start to end.
RRDData getData(const std::string& name, std::chrono::seconds resolution, rrd::TimePoint start,
                rrd::TimePoint end);

// The files of `paths` by the uuid that ends each name; a name that does not end in a number
// raises "[Mon] parse rrd file uuid failed: <reason>".
std::map<uint64_t, RRDData> getAllDeviceData(const std::vector<std::string>& paths,
                                             std::chrono::seconds resolution, rrd::TimePoint start,
                                             rrd::TimePoint end);

}  // namespace tolvamgr::mon

#endif  // TOLVA_MGR_INTERNAL_MON_SERIES_H_
