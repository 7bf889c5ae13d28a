/*
 * Provides real time to the GPU host: wall-clock seconds for stamps, and steady-clock deadlines
 * for waits, which changes of the system time do not move.
 */
#include "engine/gpu/gpu_clock.h"

#include <thread>

namespace tolva {
namespace {

class SystemClock : public GpuClock {
 public:
  uint32_t EpochSeconds() override {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::milliseconds timeout) override {
    // A deadline past the clock's range is the clock's largest time.
    auto now = std::chrono::steady_clock::now();
    // Comparing against max() - timeout avoids computing now + timeout when that sum would
    // overflow.
    auto deadline = now > std::chrono::steady_clock::time_point::max() - timeout
                        ? std::chrono::steady_clock::time_point::max()
                        : now + timeout;
    // False also covers a spurious wake-up, so the caller must check its own condition again.
    return cv.wait_until(lock, deadline) == std::cv_status::timeout;
  }
  void Sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

}  // namespace

std::shared_ptr<GpuClock> SystemGpuClock() {
  // The clock has no state, so all callers share one instance.
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tolva
