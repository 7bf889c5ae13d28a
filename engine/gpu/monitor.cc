/*
 * Watches the running kernels from the GPU thread until the page shows an assertion, a stop
 * request or a requested version that differs from the running one. The loop waits on the wake
 * condition with the caller's lock and keeps its state in the IPC page, where heartbeat stamps,
 * error counters and versions are read. A version change returns false at once; an assertion or
 * stop parks the thread and returns true after release. The lock is held on entry and on both
 * returns.
 */
#include "engine/gpu/monitor.h"

#include <spdlog/spdlog.h>

#include "engine/gpu/dma_space.h"
#include "engine/gpu/ipc_page.h"

namespace tolva {
namespace {

constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kParkedSleep = std::chrono::milliseconds(60);
constexpr unsigned int kThermalMargin = 15;
constexpr unsigned int kLowestClock = 465;

// A zero stamp is set to `now`; one still non-zero at a later check keeps its time, so its age is
// the silence. Stamped at 100 and unchanged at 103, it is reported as 3 seconds.
bool CheckStamp(uint8_t* page, size_t offset, uint32_t now, int kernel, int block, int warp) {
  uint32_t stamp = ipc::Load<uint32_t>(page, offset);
  if (stamp == 0) {
    ipc::Store<uint32_t>(page, offset, now);
    return false;
  }
  uint32_t silent = now - stamp;
  // The `> 2` test matters because watchdog_reports(0) is true.
  if (silent > 2 && watchdog_reports(silent))
    spdlog::error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block, warp,
                  silent);
  return true;
}

bool Stopping(const uint8_t* page) {
  return ipc::AssertedOrStopped(page);
}

}  // namespace

bool watchdog_reports(uint32_t e) {
  if (e == 3) return true;
  if (e <= 60) return e % 10 == 0;
  if (e < 3600) return e % 600 == 0;
  return e % 3600 == 0;
}

bool run_watchdog(uint8_t* page, uint32_t now, int primary_blocks) {
  bool silent = false;
  for (int b = 0; b < primary_blocks; ++b)
    for (int w = 0; w < ipc::kPrimaryWarps; ++w)
      silent |=
          CheckStamp(page, ipc::kPrimaryStamps + (b * ipc::kPrimaryWarps + w) * 4, now, 1, b, w);
  for (int b = 0; b < ipc::kSecondaryBlocks; ++b)
    for (int w = 0; w < ipc::kSecondaryWarps; ++w)
      silent |= CheckStamp(page, ipc::kSecondaryStamps + (b * ipc::kSecondaryWarps + w) * 4, now, 2,
                           b, w);
  return silent;
}

unsigned int thermal_lock_target(unsigned int current, unsigned int locked) {
  // The order keeps `locked - current` from wrapping. Under a lock of 1950, a read of 1935 changes
  // nothing and 1934 gives 1919; the lowest result is 450.
  if (current == 0 || current >= locked || locked - current <= kThermalMargin ||
      current < kLowestClock)
    return 0;
  return current - kThermalMargin;
}

bool monitor_loop(MonitorContext& m) {
  uint8_t* page = m.state.ipc_page;
  // Starts at zero on each call, so counts already non-zero are logged once more after a relaunch.
  std::array<uint32_t, ipc::kDriveInstances> reported{};
  while (!Stopping(page)) {
    if (m.clock.WaitFor(m.state.wake, m.lock, kTick)) {
      run_watchdog(page, static_cast<uint32_t>(wall_seconds(&m.clock)), m.primary_blocks);
      unsigned int target = thermal_lock_target(m.gpu.get_gpu_clock(), m.locked_clock.mhz());
      if (target) {
        m.locked_clock.lower(target);
        m.gpu.set_gpu_clock(target);
        if (m.dma.has_counter_pages()) m.dma.refresh_clock_word(true);
        spdlog::warn("GPU Thermal Throttled: Under clock to {} MHz", target);
      }
      for (int i = 0; i < ipc::kDriveInstances; ++i) {
        uint32_t count = ipc::Load<uint32_t>(page, ipc::kDmaErrorCounts + 4 * i);
        if (count == reported[i]) continue;
        spdlog::error("PDInst[{}] have {} DMA errors", i, count);
        reported[i] = count;
      }
    }
    if (ipc::Load<uint64_t>(page, ipc::kRunningVersion) !=
        ipc::Load<uint64_t>(page, ipc::kRequestedVersion))
      break;
  }
  ipc::Store<uint16_t>(page, ipc::kReportedDriveGroup, 0xFFFF);
  // Asked again because a version change can end the loop while an assertion is also up; parking
  // then wins.
  if (!Stopping(page)) return false;
  // The kernels, streams, printf buffer and mappings stay for the
  // diagnostic report. The thread gives up its mutex, so kickers and the
  // service's stop are not blocked behind a thread that will never wake.
  m.state.parked = true;
  // The flag is set first, under the lock, so a woken kicker finds it set.
  m.state.Acknowledge();
  m.lock.unlock();
  spdlog::error("GPU kernels stopped by an assertion or a stop request; GPU thread parked");
  while (!m.state.release_parked) m.clock.Sleep(kParkedSleep);
  m.lock.lock();
  return true;
}

}  // namespace tolva
