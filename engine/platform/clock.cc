/*
 * Serves the engine's time from the standard library: one process-wide Clock over the system and
 * steady clocks, and helpers that cut a clock's milliseconds down to whole seconds.
 */
#include "engine/platform/clock.h"

#include <thread>

namespace tolva {
namespace {

class SystemClock : public Clock {
 public:
  int64_t WallMillis() override { return MillisOf(std::chrono::system_clock::now()); }
  int64_t SteadyMillis() override { return MillisOf(std::chrono::steady_clock::now()); }
  void Sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }

 private:
  template <typename TimePoint>
  static int64_t MillisOf(TimePoint point) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
  }
};

}  // namespace

bool Clock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    std::chrono::milliseconds timeout) {
  // A deadline past the clock's range is the clock's largest time.
  auto now = std::chrono::steady_clock::now();
  // The room left is compared first, since now + timeout itself would overflow near the clock's
  // end.
  auto deadline = now > std::chrono::steady_clock::time_point::max() - timeout
                      ? std::chrono::steady_clock::time_point::max()
                      : now + timeout;
  // A wake without a notify also gives false, so the caller has to test its condition again.
  return cv.wait_until(lock, deadline) == std::cv_status::timeout;
}

Clock* Clock::Default() {
  static SystemClock* clock = new SystemClock;  // never destroyed: threads may outlive statics
  return clock;
}

int64_t wall_seconds(Clock* clock) {
  int64_t millis = clock->WallMillis();
  // Division cuts towards zero, so times before 1970 are shifted to round down: -1 ms gives -1000
  // / 1000 = -1, and -1001 ms gives -2000 / 1000 = -2.
  return millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
}

int64_t now_seconds(Clock* clock) {
  return clock->SteadyMillis() / 1000;
}

}  // namespace tolva
