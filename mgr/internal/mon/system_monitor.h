// Samples the host for the statistics files. Every 3 seconds it appends the host's CPU shares
// and memory to the CPU and MEM statistics files, refreshes the GPU sensor snapshot and, while
// the engine answers, appends each virtual drive's read and write rates to that drive's own
// file, creating the files of new drives and deleting those of drives that are gone. It also
// reads the files back into time series for the web API.
#ifndef TOLVA_MGR_INTERNAL_MON_SYSTEM_MONITOR_H_
#define TOLVA_MGR_INTERNAL_MON_SYSTEM_MONITOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/host/host_types.h"
#include "mgr/internal/mon/collaborators.h"
#include "mgr/internal/mon/disk_rates.h"
#include "mgr/internal/mon/series.h"
#include "mgr/internal/rrd/data_store.h"
#include "mgr/internal/rrd/value_text.h"
#include "mgr/internal/services/service_base.h"

namespace tolvamgr::mon {

// The latest CPU sample: shares in percent, time in Unix seconds.
struct CPUInfo {
  double User = 0;
  double System = 0;
  double Idle = 0;
  uint64_t UpdateAt = 0;
};

// The latest memory sample in bytes; Free counts the cached memory as free.
struct MemInfo {
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t Total = 0;
  uint64_t UpdateAt = 0;
};

struct SensorInfo {
  std::string GpuUuid;
  std::string Serial;
  bool FanSupport = false;
  int32_t FanSpeed = 0;
  bool TempSupport = false;
  int32_t Temperature = 0;
};

struct GPUSensorInfo {
  std::vector<SensorInfo> GpuSensors;
};

// Where the monitor's figures and time come from; tests replace them.
struct MonitorSources {
  std::function<common::Result<host::CpuUtilization>()> cpu;
  std::function<common::Result<host::MemInfo>()> memory;
  std::function<common::Result<diskPerformance>(const std::string& devPath)> disk;
  std::function<std::chrono::system_clock::time_point()> now;
  // A new period for each run.
  std::function<std::unique_ptr<Ticks>()> ticks;
};

// The host's figures, the disks' counters, the system clock and a 3-second ticker.
MonitorSources DefaultSources();

class SystemMonitor : public services::ServiceBase {
 public:
  SystemMonitor(std::shared_ptr<StatusCheckService> statusService,
                std::shared_ptr<VirtualDriveUsecase> vdUsecase,
                MonitorSources sources = DefaultSources());

  CPUInfo GetCurrentCPU() const;
  MemInfo GetCurrentMemory() const;
  std::vector<SensorInfo> GetCurrentGPUInfo() const;

  // The series of every virtual drive's (physical drive's) file, by drive uuid.
  std::map<uint64_t, RRDData> GetAllVdData(std::chrono::seconds resolution, rrd::TimePoint start,
                                           rrd::TimePoint end) const;
  std::map<uint64_t, RRDData> GetAllPdData(std::chrono::seconds resolution, rrd::TimePoint start,
                                           rrd::TimePoint end) const;

  // One tick's work, in order: CPU, memory, GPU sensors, devices.
  void Sample();

 private:
  void doRun(const services::Context& ctx);
  void collectCPUUtils();
  void collectMemUtils();
  void collectGpuSensorInfo();
  void collectAllDeviceStat();
  void collectDevicesStat(const std::string& kind);
  // Appends to a host file, making it again when it has gone.
  void Append(const std::string& name, std::span<const rrd::DataStore> stores,
              std::span<const rrd::Value> values, rrd::TimePoint now);

  const std::shared_ptr<StatusCheckService> statusService_;
  const std::shared_ptr<VirtualDriveUsecase> vdUsecase_;
  const MonitorSources sources_;

  mutable std::mutex mu_;  // the snapshots below
  CPUInfo cpuInfo_;
  MemInfo memInfo_;
  GPUSensorInfo gpuInfo_;

  // The last counters of each drive's device path; only the run task touches it.
  std::map<std::string, diskPerformance> lastDisksPerformance_;
};

}  // namespace tolvamgr::mon

#endif  // TOLVA_MGR_INTERNAL_MON_SYSTEM_MONITOR_H_
