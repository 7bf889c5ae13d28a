// A clock for tests: its time moves only when the test sets or advances it,
// or when code sleeps on it (the pause is recorded and the time moves by it).

#ifndef TOLVA_ENGINE_PLATFORM_MANUAL_CLOCK_H_
#define TOLVA_ENGINE_PLATFORM_MANUAL_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/platform/clock.h"

namespace tolva {

class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t wall_seconds = 0) : wall_millis_(wall_seconds * 1000) {}

  int64_t WallMillis() override {
    std::lock_guard lock(mutex_);
    return wall_millis_;
  }
  int64_t SteadyMillis() override {
    std::lock_guard lock(mutex_);
    return steady_millis_;
  }
  void Sleep(std::chrono::milliseconds pause) override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(pause);
    wall_millis_ += pause.count();
    steady_millis_ += pause.count();
  }

  // Sets the wall time; the steady time is not affected.
  void SetWallSeconds(int64_t seconds) {
    std::lock_guard lock(mutex_);
    wall_millis_ = seconds * 1000;
  }
  void Advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    wall_millis_ += by.count();
    steady_millis_ += by.count();
  }
  // Every pause asked for, in order.
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  int64_t wall_millis_;
  int64_t steady_millis_ = 0;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_MANUAL_CLOCK_H_
