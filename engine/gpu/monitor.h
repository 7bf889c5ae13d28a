// The watch over the running persistent kernels: every 500 ms the heartbeat
// stamps (a warp that stopped answering is reported on a schedule), the
// thermal rule (the locked clock follows a throttling GPU down) and the DMA
// error counters (each change reported once). The loop ends on a kick, a GPU
// assertion or a stop request.

#ifndef TOLVA_ENGINE_GPU_MONITOR_H_
#define TOLVA_ENGINE_GPU_MONITOR_H_

#include <array>
#include <cstdint>
#include <mutex>

#include "engine/gpu/gpu_thread_state.h"
#include "engine/platform/clock.h"

namespace tolva {

class DMASpace;

// Whether a warp silent for `seconds` is reported now: at 3, every 10 up to
// 60, every 600 below 3600, then hourly.
bool watchdog_reports(uint32_t seconds);
// Checks every stamp of both grids at `now`; true when any was non-zero.
bool run_watchdog(uint8_t* page, uint32_t now, int primary_blocks);
// The new locked clock for a read of `current` MHz under `locked`, or 0 when
// the lock stays.
unsigned int thermal_lock_target(unsigned int current, unsigned int locked);

// The clock the monitor holds the GPU to: 1950 MHz at start, only lowered.
class LockedClock {
 public:
  unsigned int mhz() const { return mhz_; }
  void lower(unsigned int mhz) { mhz_ = mhz; }

 private:
  unsigned int mhz_ = 1950;
};

struct MonitorContext {
  GpuThreadState& state;
  std::unique_lock<std::mutex>& lock;
  GPUDevice& gpu;
  DMASpace& dma;
  Clock& clock;
  LockedClock& locked_clock;
  int primary_blocks;
};

// Runs until a kick, an assertion or a stop request. After an assertion or
// a stop request the thread parks: the lock is released, the parked flag set
// and every kicker woken, and the call returns (true, lock held again) only
// when the thread's owner releases it at its end.
bool monitor_loop(MonitorContext& m);

}  // namespace tolva

#endif  // TOLVA_ENGINE_GPU_MONITOR_H_
