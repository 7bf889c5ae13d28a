// The overview page's rules: the time ranges it offers, how drive-group and drive states are
// counted and named, the overall state, a controller's sensor reading and the chart figures
// taken from the shaped series.
#ifndef TOLVA_MGR_API_WEB_DASHBOARD_HEALTH_H_
#define TOLVA_MGR_API_WEB_DASHBOARD_HEALTH_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/mon/series.h"
#include "mgr/internal/mon/system_monitor.h"

namespace tolvamgr::api::web::dashboard {

struct rangeOption {
  std::chrono::seconds Offset;  // the window
  int Resoluton = 0;            // the statistics step, seconds
  int Limit = 0;                // chart points
};

// Keys 0 to 6: 5 min, 30 min, 1 h, 6 h, 12 h, 24 h, 7 d.
const std::map<int64_t, rangeOption>& dateRangeOptMap();

struct DgStatesCount {
  int Healthy = 0;
  int Warning = 0;
  int Error = 0;
  int Unconfigured = 0;  // always 0
  int Total() const { return Healthy + Warning + Error + Unconfigured; }
};

struct PdStatesCount {
  int Healthy = 0;
  int Unconfigured = 0;
  int Error = 0;
  int Warning = 0;
};

// Counts the group and gives the name it is listed with ("healthy", "warning", "error"). A
// group initialising counts as a warning but is listed healthy. A state this release does
// not know counts and shows as "warning", with a logged warning: one odd group must not take
// the whole overview page down.
std::string CountDgState(::tolvamgr::common::DriveGroupState state, DgStatesCount& counts);

// Counts the drive; a state this release does not know counts as "error", with a logged
// warning.
void CountPdState(::tolvamgr::common::PhysicalDriveState state, PdStatesCount& counts);

// "unconfigured" without drives and groups or without virtual drives, then "error",
// "warning", "healthy".
std::string OverallState(size_t pdCount, size_t dgCount, size_t vdCount, const DgStatesCount& dg,
                         const PdStatesCount& pd);

// Temperature and fan speed of the first sensor whose GPU uuid or serial matches the
// controller's (an empty text matches nothing); -1 and -1 when none does.
std::pair<int32_t, int32_t> ControllerSensor(const std::vector<mon::SensorInfo>& sensors,
                                             const std::string& gpuUuid, const std::string& serial);

// The smaller of the positive minimums; 0 when neither is.
double MinLatency(double readMin, double writeMin);

// Point count - 2 of a current-view series when it is above 0; else 0.
double CurrentValue(const std::vector<mon::DataPoint>& series, int64_t count);

}  // namespace tolvamgr::api::web::dashboard

#endif  // TOLVA_MGR_API_WEB_DASHBOARD_HEALTH_H_
