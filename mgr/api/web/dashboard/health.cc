/*
 * Holds the decisions behind the overview page as functions without shared mutable state. The two
 * counting functions add one group or drive at a time to counters owned by the caller, and
 * OverallState then reads the finished counters, so it has to run after all of them are counted.
 * The remaining functions pick single figures out of sensor lists and series.
 */
#include "mgr/api/web/dashboard/health.h"

#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::dashboard {

namespace core = ::tolvamgr::common;
using std::chrono::seconds;

const std::map<int64_t, rangeOption>& dateRangeOptMap() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference.
  static const std::map<int64_t, rangeOption> table = {
      {0, {seconds(300), 5, 180}},      {1, {seconds(1800), 5, 180}},
      {2, {seconds(3600), 5, 180}},     {3, {seconds(21600), 120, 188}},
      {4, {seconds(43200), 120, 180}},  {5, {seconds(86400), 120, 180}},
      {6, {seconds(604800), 600, 180}},
  };
  return table;
}

std::string CountDgState(core::DriveGroupState state, DgStatesCount& counts) {
  switch (state) {
    case core::DGS_OPTIMAL:
      ++counts.Healthy;
      return "healthy";
    case core::DGS_INIT:
      ++counts.Warning;
      return "healthy";
    case core::DGS_OFFLINE:
    case core::DGS_DEGRADED:
    case core::DGS_PARTIALLY_DEGRADED:
    case core::DGS_RECOVERY:
    case core::DGS_RESYNC:
      ++counts.Warning;
      return "warning";
    case core::DGS_FAILED:
    case core::DGS_RESCUE:
      ++counts.Error;
      return "error";
    // DGS_UNKNOWN has no case of its own and lands here too, together with numbers outside the
    // enum.
    default:
      log::Warnf("[Dashboard] GetDashboard: unknown dg state %d, shown as warning",
                 static_cast<int>(state));
      ++counts.Warning;
      return "warning";
  }
}

void CountPdState(core::PhysicalDriveState state, PdStatesCount& counts) {
  switch (state) {
    case core::PDS_ONLINE:
      ++counts.Healthy;
      return;
    case core::PDS_UNCONFIGURED_GOOD:
      ++counts.Unconfigured;
      return;
    // This named unknown state counts as an error silently; only states without a case are logged
    // below.
    case core::PDS_UNKNOWN:
    case core::PDS_FAILED:
    case core::PDS_MISSING:
      ++counts.Error;
      return;
    case core::PDS_OFFLINE:
    case core::PDS_REBUILD:
    case core::PDS_UNCONFIGURED_BAD:
    case core::PDS_REBUILD_PENDING:
      ++counts.Warning;
      return;
    default:
      log::Warnf("[Dashboard] GetDashboard: unknown pd state %d, counted as error",
                 static_cast<int>(state));
      ++counts.Error;
      return;
  }
}

std::string OverallState(size_t pdCount, size_t dgCount, size_t vdCount, const DgStatesCount& dg,
                         const PdStatesCount& pd) {
  if (pdCount == 0 && dgCount == 0) return "unconfigured";
  // Tested before any error count, so a failed group without virtual drives still gives
  // "unconfigured".
  if (vdCount == 0) return "unconfigured";
  if (dg.Error > 0) return "error";
  // Only a failed group makes the whole an error; a failed drive alone gives a warning.
  if (pd.Warning > 0 || pd.Error > 0 || dg.Warning > 0) return "warning";
  return "healthy";
}

std::pair<int32_t, int32_t> ControllerSensor(const std::vector<mon::SensorInfo>& sensors,
                                             const std::string& gpuUuid,
                                             const std::string& serial) {
  for (const mon::SensorInfo& s : sensors) {
    // An unknown uuid or serial on both sides says nothing about which card it is.
    if ((!gpuUuid.empty() && s.GpuUuid == gpuUuid) || (!serial.empty() && s.Serial == serial)) {
      return {s.Temperature, s.FanSpeed};
    }
  }
  return {-1, -1};
}

double MinLatency(double readMin, double writeMin) {
  if (readMin > 0 && writeMin > 0) return readMin < writeMin ? readMin : writeMin;
  if (readMin > 0) return readMin;
  if (writeMin > 0) return writeMin;
  return 0;
}

double CurrentValue(const std::vector<mon::DataPoint>& series, int64_t count) {
  // Testing count first keeps count - 2 from going negative before the cast to size_t. Count 7
  // needs at least 6 points and reads index 5.
  if (count < 2 || static_cast<int64_t>(series.size()) < count - 1) return 0;
  double v = series[static_cast<size_t>(count - 2)].Value;
  return v > 0 ? v : 0;
}

}  // namespace tolvamgr::api::web::dashboard
