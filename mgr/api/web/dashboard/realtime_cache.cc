/*
 * Stores answers under a shared mutex, so readers run side by side while Set and Refresh exclude
 * them. The sweeper thread has its own mutex and flag, and the destructor stops and joins it
 * before the members go away.
 */
#include "mgr/api/web/dashboard/realtime_cache.h"

#include <utility>

namespace tolvamgr::api::web::dashboard {

RealtimeCache::RealtimeCache(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

RealtimeCache::~RealtimeCache() {
  Stop();
  if (sweeper_.joinable()) sweeper_.join();
}

bool RealtimeCache::stale(const Entry& entry, std::chrono::system_clock::time_point now) const {
  // expiredAt already includes one duration: stored at 0 s for 2 s, an entry turns stale after 4
  // s.
  return now - entry.expiredAt > entry.duration;
}

std::optional<RealtimeCache::Answer> RealtimeCache::Get(int64_t key) const {
  const auto now = now_();
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end() || stale(it->second, now)) return std::nullopt;
  return it->second.data;
}

void RealtimeCache::Set(int64_t key, Answer answer, std::chrono::milliseconds duration) {
  const auto now = now_();
  std::unique_lock<std::shared_mutex> lock(mu_);
  data_[key] = Entry{std::move(answer), now + duration, duration};
}

void RealtimeCache::Refresh() {
  const auto now = now_();
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto it = data_.begin(); it != data_.end();) {
    it = stale(it->second, now) ? data_.erase(it) : std::next(it);
  }
}

void RealtimeCache::Run() {
  if (sweeper_.joinable()) return;
  sweeper_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(stopMu_);
    // The predicate catches a Stop made before the wait begins, which a bare notification would
    // miss.
    while (!stopCv_.wait_for(lock, kRefreshPeriod, [this] { return stopped_; })) {
      // Released during the sweep so that Stop never waits for Refresh.
      lock.unlock();
      Refresh();
      lock.lock();
    }
  });
}

void RealtimeCache::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
}

}  // namespace tolvamgr::api::web::dashboard
