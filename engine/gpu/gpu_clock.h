// The time the GPU host depends on: the heartbeat stamps' seconds, the
// monitor's 500 ms waits and the parked thread's sleeps. Tests pass a clock
// that advances on each wait, so minutes of watching take microseconds.

#ifndef TOLVA_ENGINE_GPU_GPU_CLOCK_H_
#define TOLVA_ENGINE_GPU_GPU_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tolva {

class GpuClock {
 public:
  virtual ~GpuClock() = default;
  // Seconds since the epoch, as the 32-bit stamps hold them.
  virtual uint32_t EpochSeconds() = 0;
  // Waits on `cv` with `lock` held until woken or `timeout` passed; true
  // when the time ran out.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       std::chrono::milliseconds timeout) = 0;
  virtual void Sleep(std::chrono::milliseconds pause) = 0;
};

// The system's clocks.
std::shared_ptr<GpuClock> SystemGpuClock();

}  // namespace tolva

#endif  // TOLVA_ENGINE_GPU_GPU_CLOCK_H_
