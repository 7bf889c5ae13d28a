// The three realtime caches of the statistics page and their refresh every 5 seconds. Each
// run of the web server owns one set: made when the run starts, stopped when it ends.
#ifndef TOLVA_MGR_API_WEB_STATISTIC_REALTIME_CACHE_SET_H_
#define TOLVA_MGR_API_WEB_STATISTIC_REALTIME_CACHE_SET_H_

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mgr/api/web/statistic/realtime_cache.h"
#include "mgr/api/web/statistic/statistics_handler.h"

namespace tolvamgr::api::web::statistic {

class realtimeCacheSet {
 public:
  static constexpr std::chrono::seconds kRefreshPeriod{5};

  // `handler` combines the drive groups; it and the sources outlive the set.
  realtimeCacheSet(const StatisticsHandler& handler, StatisticsSources sources);
  ~realtimeCacheSet();
  realtimeCacheSet(const realtimeCacheSet&) = delete;
  realtimeCacheSet& operator=(const realtimeCacheSet&) = delete;

  // The last 300 s: the physical drives' files when any of their series is leased, the
  // virtual drives' files once for both the group and the drive caches.
  void Refresh();
  // Starts the refresh every 5 seconds on a thread of its own.
  void Run();
  // Asks the refresh loop to end and returns at once; the destructor waits for it.
  void Stop();

  realtimeCache Pds;
  realtimeCache Vds;
  realtimeCache Dgs;

 private:
  StatisticsSources sources_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread loop_;
};

}  // namespace tolvamgr::api::web::statistic

#endif  // TOLVA_MGR_API_WEB_STATISTIC_REALTIME_CACHE_SET_H_
