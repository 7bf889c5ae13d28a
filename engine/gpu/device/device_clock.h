// Time and pauses as device code has them (the global timer and a nanosleep
// of the calling warp); the simulated GPU serves them with the host clock.

#ifndef TOLVA_ENGINE_GPU_DEVICE_DEVICE_CLOCK_H_
#define TOLVA_ENGINE_GPU_DEVICE_DEVICE_CLOCK_H_

#include <cstdint>

namespace tolva::device {

uint64_t DeviceNanos();
void DeviceSleep(uint32_t nanos);

// Adaptive polling: spins while work came recently, then sleeps longer and
// longer up to `max_nanos`. `idle` counts the empty polls since the last work.
inline void PollPause(uint32_t idle, uint32_t max_nanos) {
  if (idle < 64) return;
  uint32_t nanos = idle < 256 ? 1000u : idle < 1024 ? 20000u : max_nanos;
  DeviceSleep(nanos < max_nanos ? nanos : max_nanos);
}

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_DEVICE_CLOCK_H_
