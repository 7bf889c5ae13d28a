// A one-time signal between tasks: it is raised once, by whoever comes first, and every wait,
// before or after, then returns at once. Raising it again is harmless, so two paths that may
// both end a thing can both raise it.
#ifndef TOLVA_MGR_INTERNAL_EXTENSION_CHAN_SIGNAL_H_
#define TOLVA_MGR_INTERNAL_EXTENSION_CHAN_SIGNAL_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tolvamgr::chan {

class Signal {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // True for the call that raised it.
  bool Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      closed_ = true;
    }
    changed_.notify_all();
    return true;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  // True once raised; false when the stop is requested or the deadline passes first.
  bool Wait(std::stop_token stop = {}, TimePoint deadline = TimePoint::max()) const {
    std::unique_lock<std::mutex> lock(mutex_);
    auto raised = [&] { return closed_; };
    if (deadline == TimePoint::max()) return changed_.wait(lock, stop, raised);
    return changed_.wait_until(lock, stop, deadline, raised);
  }
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return Wait({}, std::chrono::steady_clock::now() + d);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  bool closed_ = false;
};

}  // namespace tolvamgr::chan

#endif  // TOLVA_MGR_INTERNAL_EXTENSION_CHAN_SIGNAL_H_
