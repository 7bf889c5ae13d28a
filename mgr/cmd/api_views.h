// The views the two API servers are built with, over the parts the start-up builds: the status
// check, the engine's service status, the host's clock and the system monitor's GPU sensors.
#ifndef TOLVA_MGR_CMD_API_VIEWS_H_
#define TOLVA_MGR_CMD_API_VIEWS_H_

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "mgr/api/external/middleware.h"
#include "mgr/api/web/common/common_handler.h"
#include "mgr/api/web/raid/controller_handler.h"
#include "mgr/internal/host/host_utilities.h"
#include "mgr/internal/mon/system_monitor.h"
#include "mgr/internal/raid/resource/common_repo.h"

namespace tolvamgr::cmd {

// Whether the engine answers, as the status check last found, under the view `Interface`.
template <typename Interface, typename Check>
class ActiveView : public Interface {
 public:
  explicit ActiveView(std::shared_ptr<Check> check) : check_(std::move(check)) {}
  bool IsActive() override { return check_->IsActive(); }

 private:
  std::shared_ptr<Check> check_;
};

// Whether the engine waits for a reboot, asked afresh.
class EngineServiceStatus : public api::web::webcommon::ServiceStatusSource {
 public:
  explicit EngineServiceStatus(raid::resource::CommonRepo repo) : repo_(std::move(repo)) {}
  common::Result<api::web::webcommon::HostServiceStatus> GetStatus(
      const services::Context& ctx) override {
    auto [status, err] = repo_.GetStatus(ctx);
    return {api::web::webcommon::HostServiceStatus{status.NeedReboot}, err};
  }

 private:
  raid::resource::CommonRepo repo_;
};

// The host's local time and zone.
class HostClock : public api::web::webcommon::LocalTimeSource {
 public:
  api::web::webcommon::LocalTime GetLocalTime() override {
    host::SystemTime now = host::hostUtils()->GetLocalTime();
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.Time.time_since_epoch()).count();
    return {static_cast<uint64_t>(seconds), now.Zone};
  }
};

// The monitor's last GPU readings; a sensor the card does not have reads -1.
class MonitorSensors : public api::web::raid::GpuSensors {
 public:
  explicit MonitorSensors(std::shared_ptr<mon::SystemMonitor> monitor)
      : monitor_(std::move(monitor)) {}
  std::vector<api::web::raid::GpuReading> GetCurrentGPUInfo() override {
    std::vector<api::web::raid::GpuReading> readings;
    for (const mon::SensorInfo& s : monitor_->GetCurrentGPUInfo()) {
      readings.push_back({s.GpuUuid, s.Serial, s.TempSupport ? s.Temperature : -1,
                          s.FanSupport ? s.FanSpeed : -1});
    }
    return readings;
  }

 private:
  std::shared_ptr<mon::SystemMonitor> monitor_;
};

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_API_VIEWS_H_
