/*
 * Provides the two clocks and their one-shot timers. Both order timers by due time in a multimap,
 * which lets several share one instant, and both take a timer out and release the mutex before
 * calling it, so a callback may use the clock again. The system clock calls timers on its own
 * thread, the manual clock on the thread inside Advance.
 */
#include "mgr/api/common/auth/clock.h"

#include <condition_variable>
#include <thread>
#include <utility>

namespace tolvamgr::api::auth {

namespace {

// Sleeps until the earliest timer is due; runs timers outside its lock.
class SystemClockImpl : public Clock {
 public:
  SystemClockImpl() {
    // The members are initialised before this body runs, so the thread finds them ready. It is
    // detached and uses `this` forever, so the object must never be destroyed.
    std::thread([this] { Loop(); }).detach();
  }
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void AfterFunc(Duration after, std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Due times are on the steady clock, so setting the system time does not shift them.
      timers_.emplace(std::chrono::steady_clock::now() + after, std::move(fn));
    }
    changed_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (timers_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
};

}  // namespace

Clock& SystemClock() {
  // Lives as long as the process: its thread may still run timers at exit.
  static Clock* clock = new SystemClockImpl();
  return *clock;
}

TimePoint ManualClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void ManualClock::AfterFunc(Duration after, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.emplace(now_ + after, std::move(fn));
}

void ManualClock::Advance(Duration by) {
  std::unique_lock<std::mutex> lock(mutex_);
  TimePoint end = now_ + by;
  while (!timers_.empty() && timers_.begin()->first <= end) {
    auto first = timers_.begin();
    // The callback sees its own due time as Now, and timers it adds count from there. In
    // Advance(2h), a timer at 1h that adds one of 30min gets it run at 1h30.
    now_ = first->first;
    std::function<void()> fn = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = end;
}

}  // namespace tolvamgr::api::auth
