// A bounded queue between tasks. TryPut never blocks (a full queue refuses); Put waits for
// room and Get for an item, each until the queue is closed, a stop is requested on the given
// token or the deadline passes.
#ifndef TOLVA_MGR_INTERNAL_EXTENSION_CHAN_CHAN_H_
#define TOLVA_MGR_INTERNAL_EXTENSION_CHAN_CHAN_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tolvamgr::chan {

template <typename T>
class Chan {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Chan(size_t capacity) : capacity_(capacity) {}

  size_t Capacity() const { return capacity_; }
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  // False when the queue is full or closed.
  bool TryPut(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }
  // Waits for room; false (the item not taken) when the queue is closed, the stop is
  // requested or the deadline passes first.
  bool Put(T item, std::stop_token stop = {}, TimePoint deadline = TimePoint::max()) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] { return closed_ || items_.size() < capacity_; };
    bool room = deadline == TimePoint::max() ? changed_.wait(lock, stop, ready)
                                             : changed_.wait_until(lock, stop, deadline, ready);
    // A stop requested while the queue was full wins even when room was made before this
    // thread woke: the caller asked to give up, so the item is not taken.
    if (!room || closed_ || stop.stop_requested()) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
    return true;
  }
  std::optional<T> TryGet() {
    std::optional<T> item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty()) return item;
      item = std::move(items_.front());
      items_.pop_front();
    }
    changed_.notify_all();
    return item;
  }
  // The next item; none when the queue is closed and empty, on a stop or past the deadline.
  std::optional<T> Get(std::stop_token stop = {}, TimePoint deadline = TimePoint::max()) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline == TimePoint::max()) {
      changed_.wait(lock, stop, ready);
    } else {
      changed_.wait_until(lock, stop, deadline, ready);
    }
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return item;
  }
  // Ends the queue: puts are refused, gets drain what is left and then answer none. True for
  // the call that closed it; closing again changes nothing.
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

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tolvamgr::chan

#endif  // TOLVA_MGR_INTERNAL_EXTENSION_CHAN_CHAN_H_
