// Finished dashboard answers by range key, kept for a short time so that browsers polling
// the overview page share one computation. Each run of the web server owns one cache: it is
// made when the run starts and stopped when it ends, so a run after a stop starts afresh.
#ifndef TOLVA_MGR_API_WEB_DASHBOARD_REALTIME_CACHE_H_
#define TOLVA_MGR_API_WEB_DASHBOARD_REALTIME_CACHE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace tolvamgr::api::web::dashboard {

class RealtimeCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Answer = nlohmann::ordered_json;
  static constexpr std::chrono::seconds kRefreshPeriod{5};

  // `now` defaults to the system clock.
  explicit RealtimeCache(Clock now = nullptr);
  ~RealtimeCache();
  RealtimeCache(const RealtimeCache&) = delete;
  RealtimeCache& operator=(const RealtimeCache&) = delete;

  // The stored answer, unless it is older than Refresh keeps (more than twice its duration
  // since it was stored): between two sweeps a stale answer is never served.
  std::optional<Answer> Get(int64_t key) const;
  void Set(int64_t key, Answer answer, std::chrono::milliseconds duration);
  // Removes every entry more than twice its duration old.
  void Refresh();

  // Starts the sweep every 5 seconds on a thread of its own.
  void Run();
  // Asks the sweep to end and returns at once; the destructor waits for it.
  void Stop();

 private:
  struct Entry {
    Answer data;
    std::chrono::system_clock::time_point expiredAt;
    std::chrono::milliseconds duration;
  };
  bool stale(const Entry& entry, std::chrono::system_clock::time_point now) const;

  Clock now_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, Entry> data_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread sweeper_;
};

}  // namespace tolvamgr::api::web::dashboard

#endif  // TOLVA_MGR_API_WEB_DASHBOARD_REALTIME_CACHE_H_
