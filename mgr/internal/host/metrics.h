// Processor utilisation and memory of the host, as the system monitor samples them.
#ifndef TOLVA_MGR_INTERNAL_HOST_METRICS_H_
#define TOLVA_MGR_INTERNAL_HOST_METRICS_H_

#include <chrono>
#include <functional>
#include <string>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/host/host_types.h"

namespace tolvamgr::host {

// The processor times of all processors together, in seconds.
struct CPUTimesStat {
  std::string Name;
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0,
         Guest = 0, GuestNice = 0;
};

// One reading of the processor times; failures are logged and answered as
// "failed to open procfs default fs".
common::Result<CPUTimesStat> getFsStat();

using Sleeper = std::function<void(std::chrono::steady_clock::duration)>;

// The time differences of two readings one second apart, times 100 (so shares of one
// processor's second). A failed reading answers zero figures with its error. `sleep` waits
// between the readings (tests pass their own).
common::Result<CpuUtilization> GetCPUUtilization(const Sleeper& sleep = nullptr);

// Total, free, used and available bytes and the used share; failures are logged and answered
// as zeros with "failed to get the memory stat from default fs".
common::Result<MemInfo> GetMem();

}  // namespace tolvamgr::host

#endif  // TOLVA_MGR_INTERNAL_HOST_METRICS_H_
