/*
 * Samples processor times and physical memory through the Windows API, turning a failed call into
 * a log line and an error result. GetCPUUtilization takes two getFsStat readings of running totals
 * with a wait between them and reports only the differences. Nothing is kept between calls, so
 * each utilisation figure costs its own wait.
 */
#include "mgr/internal/host/metrics.h"

#include <windows.h>

#include <thread>

#include "mgr/internal/log/logger.h"

namespace tolvamgr::host {
namespace {

// A FILETIME of 100-ns units in seconds.
double Seconds(const FILETIME& t) {
  // Widening to 64 bits must come before the shift, as shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0 give 4294967296 units, about 429.5 seconds.
  return static_cast<double>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) / 1e7;
}

}  // namespace

common::Result<CPUTimesStat> getFsStat() {
  common::Result<CPUTimesStat> out;
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) {
    log::Errorf("[Host] open procfs default fs failed, err: %s",
                "GetSystemTimes: error " + std::to_string(GetLastError()));
    out.err = common::NewError("failed to open procfs default fs");
    return out;
  }
  out.value.Name = "cpu-total";
  out.value.User = Seconds(user);
  out.value.Idle = Seconds(idle);
  // Kernel time includes the idle time.
  out.value.System = Seconds(kernel) - out.value.Idle;
  return out;
}

common::Result<CpuUtilization> GetCPUUtilization(const Sleeper& sleep) {
  common::Result<CpuUtilization> out;
  auto first = getFsStat();
  if (first.err) {
    out.err = first.err;
    return out;
  }
  // An empty sleeper blocks the calling thread for the full second.
  if (sleep) {
    sleep(std::chrono::seconds(1));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  auto second = getFsStat();
  if (second.err) {
    out.err = second.err;
    return out;
  }
  const CPUTimesStat& a = first.value;
  const CPUTimesStat& b = second.value;
  // The totals cover all processors, so a figure can pass 100: four idle processors gain about 4
  // seconds of idle time, which gives 400. Iowait and SoftIRQ come out as 0 because getFsStat
  // leaves their sources at 0.
  out.value.User = (b.User - a.User) * 100;
  out.value.System = (b.System - a.System) * 100;
  out.value.Idle = (b.Idle - a.Idle) * 100;
  out.value.Iowait = (b.Iowait - a.Iowait) * 100;
  out.value.SoftIRQ = (b.Softirq - a.Softirq) * 100;
  return out;
}

common::Result<MemInfo> GetMem() {
  common::Result<MemInfo> out;
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) {
    log::Errorf("[Host] get memory info failed, err: %s",
                "GlobalMemoryStatusEx: error " + std::to_string(GetLastError()));
    out.err = common::NewError("failed to get the memory stat from default fs");
    return out;
  }
  out.value.Total = status.ullTotalPhys;
  out.value.Available = status.ullAvailPhys;
  out.value.Free = status.ullAvailPhys;
  out.value.Used = status.ullTotalPhys - status.ullAvailPhys;
  // The system's own whole-number percentage, not a quotient of Used and Total.
  out.value.UsedPercent = status.dwMemoryLoad;
  return out;
}

}  // namespace tolvamgr::host
