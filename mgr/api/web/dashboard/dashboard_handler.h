// GET /api/v1/dashboard: the overview page in one answer (recent warnings, health of groups,
// drives and controllers, per-group performance, CPU and memory), cached per range key for a
// short time in the server run's cache.
#ifndef TOLVA_MGR_API_WEB_DASHBOARD_DASHBOARD_HANDLER_H_
#define TOLVA_MGR_API_WEB_DASHBOARD_DASHBOARD_HANDLER_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/dashboard/dg_stat.h"
#include "mgr/api/web/dashboard/health.h"
#include "mgr/api/web/dashboard/realtime_cache.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/mon/series.h"
#include "mgr/internal/mon/system_monitor.h"
#include "mgr/internal/usecases/controller_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::dashboard {

using httpserver::HttpContext;
using TimePoint = std::chrono::system_clock::time_point;

// What the page reads besides the resource stores: the event manager's recent events and the
// system monitor's current values and statistics files.
struct DashboardSources {
  std::function<::tolvamgr::common::Result<std::vector<::tolvamgr::common::Event>>(
      uint64_t since, ::tolvamgr::common::EventSeverity atLeast, int count)>
      recentEvents;
  std::function<mon::CPUInfo()> cpu;
  std::function<mon::MemInfo()> memory;
  std::function<std::vector<mon::SensorInfo>()> sensors;
  // Every virtual drive's file by uuid (GetAllVdData).
  std::function<std::map<uint64_t, mon::RRDData>(std::chrono::seconds, TimePoint, TimePoint)>
      vdData;
  // One host file ("CPU", "MEM") by name (getData).
  std::function<mon::RRDData(const std::string&, std::chrono::seconds, TimePoint, TimePoint)>
      hostData;
  std::function<TimePoint()> now;  // the system clock when empty
};

class DashboardHandler {
 public:
  // Every use case and the cache outlive the handler.
  DashboardHandler(const usecases::DriveGroupUsecase& dgUsecase,
                   const usecases::VirtualDriveUsecase& vdUsecase,
                   const usecases::PhysicalDriveUsecase& pdUsecase,
                   const usecases::ControllerUsecase& cxUsecase, DashboardSources sources,
                   RealtimeCache& cache);

  // Query "range": a key of the range table; absent or not a number is 0.
  void GetDashboard(HttpContext& c);

 private:
  ::tolvamgr::common::Result<nlohmann::ordered_json> getDashboardData(const rangeOption& row);
  nlohmann::ordered_json getSystemConfig(TimePoint end, const rangeOption& row);
  nlohmann::ordered_json getDgPerformance(TimePoint end, const rangeOption& row);

  const usecases::DriveGroupUsecase& dgUsecase_;
  const usecases::VirtualDriveUsecase& vdUsecase_;
  const usecases::PhysicalDriveUsecase& pdUsecase_;
  const usecases::ControllerUsecase& cxUsecase_;
  DashboardSources sources_;
  RealtimeCache& cache_;
};

}  // namespace tolvamgr::api::web::dashboard

#endif  // TOLVA_MGR_API_WEB_DASHBOARD_DASHBOARD_HANDLER_H_
