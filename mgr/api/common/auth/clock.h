// The time the tokens live by, and their one-shot timers. The service runs on the system
// clock; tests hand in a ManualClock and move it forward.
#ifndef TOLVA_MGR_API_COMMON_AUTH_CLOCK_H_
#define TOLVA_MGR_API_COMMON_AUTH_CLOCK_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace tolvamgr::api::auth {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Runs `fn` once, on a thread of the clock, when `after` has passed.
  virtual void AfterFunc(Duration after, std::function<void()> fn) = 0;
};

// The system clock with one timer thread for the whole process.
Clock& SystemClock();

// Stands still until Advance; the timers that fall due run inside Advance, in time order.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1766100000)))
      : now_(start) {}
  TimePoint Now() override;
  void AfterFunc(Duration after, std::function<void()> fn) override;
  void Advance(Duration by);

 private:
  std::mutex mutex_;
  TimePoint now_;
  std::multimap<TimePoint, std::function<void()>> timers_;
};

}  // namespace tolvamgr::api::auth

#endif  // TOLVA_MGR_API_COMMON_AUTH_CLOCK_H_
