// The engine's clock and sleep. Code whose behaviour depends on the time, or
// that pauses, reads it through a Clock* (the system's by default), so that a
// test of "after N seconds" runs on a ManualClock in microseconds.

#ifndef TOLVA_ENGINE_PLATFORM_CLOCK_H_
#define TOLVA_ENGINE_PLATFORM_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolva {

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since 1970-01-01 00:00 UTC: for dates (event times, the
  // on-drive header's stamp, object uuids).
  virtual int64_t WallMillis() = 0;
  // Milliseconds of a clock that never goes back: for timing, not for dates.
  virtual int64_t SteadyMillis() = 0;
  // Pauses the calling thread for `pause`.
  virtual void Sleep(std::chrono::milliseconds pause) = 0;
  // Waits on `cv` with `lock` held until woken or `timeout` passed; true
  // when the time ran out. The system's clock waits in real time.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       std::chrono::milliseconds timeout);

  // The system's clock; lives as long as the process.
  static Clock* Default();
};

// Whole seconds since 1970-01-01 00:00 UTC.
int64_t wall_seconds(Clock* clock = Clock::Default());

// The steady clock in whole seconds (for timing, not for dates).
int64_t now_seconds(Clock* clock = Clock::Default());

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_CLOCK_H_
