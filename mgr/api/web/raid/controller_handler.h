// The controller reads of the web API: every GPU that runs the engine's data path with its
// live sensors and the drive groups running on it.
#ifndef TOLVA_MGR_API_WEB_RAID_CONTROLLER_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_CONTROLLER_HANDLER_H_

#include <memory>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/raid/raid_views.h"
#include "mgr/internal/usecases/controller_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"

namespace tolvamgr::api::web::raid {

using httpserver::HttpContext;

// The system monitor's latest GPU sensor readings.
class GpuSensors {
 public:
  virtual ~GpuSensors() = default;
  virtual std::vector<GpuReading> GetCurrentGPUInfo() = 0;
};

class ControllerHandler {
 public:
  // `sysMonitor` may be null until the monitor runs: every controller then reads -1.
  ControllerHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch, GpuSensors* sysMonitor);

  void GetCXList(HttpContext& c);
  void GetCX(HttpContext& c);

 private:
  std::vector<GpuReading> Readings();
  std::vector<entity::DriveGroupRef> SortedDgs();

  GpuSensors* sysMonitor;
  usecases::ControllerUsecase CxUsecase;
  usecases::DriveGroupUsecase DgUsecase;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_CONTROLLER_HANDLER_H_
