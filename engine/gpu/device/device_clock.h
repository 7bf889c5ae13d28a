// Time and pauses as device code has them (the global timer and a nanosleep
// of the calling warp); the simulated GPU serves them with the host clock.

#ifndef TOLVA_ENGINE_GPU_DEVICE_DEVICE_CLOCK_H_
#define TOLVA_ENGINE_GPU_DEVICE_DEVICE_CLOCK_H_

#include <cstdint>

namespace tolva::device {

uint64_t DeviceNanos();
// Sleeps the calling block `nanos`; 0 only lets the other blocks and the
// host's threads run first.
void DeviceSleep(uint32_t nanos);

// Adaptive polling while something is in flight (a member command, a slot
// in the host's ring, a row lock): spins at first, then lets others run,
// and sleeps only once the wait has lasted, longer and longer up to
// `max_nanos`. `idle` counts the empty polls since the last work.
constexpr uint32_t kSpinPolls = 64;
constexpr uint32_t kYieldPolls = 2048;
inline void PollPause(uint32_t idle, uint32_t max_nanos) {
  if (idle < kSpinPolls) return;
  if (idle < kYieldPolls) {
    DeviceSleep(0);
    return;
  }
  uint32_t nanos = idle < kYieldPolls + 256 ? 20000u : max_nanos;
  DeviceSleep(nanos < max_nanos ? nanos : max_nanos);
}

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_DEVICE_CLOCK_H_
