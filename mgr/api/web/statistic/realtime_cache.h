// The statistics page's realtime series. A refresh every 5 seconds keeps them current while
// they are still wanted: a request renews a 30-second lease on each series it names, and a
// refresh drops those whose lease has run out. Only a request whose series are all present is
// answered from here.
#ifndef TOLVA_MGR_API_WEB_STATISTIC_REALTIME_CACHE_H_
#define TOLVA_MGR_API_WEB_STATISTIC_REALTIME_CACHE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "mgr/api/web/statistic/statistic_query.h"

namespace tolvamgr::api::web::statistic {

using combineFunc = std::function<statisticQueryResult(const std::map<uint64_t, mon::RRDData>&,
                                                       const statisticCombineParams&)>;

class realtimeCache {
 public:
  using Clock = std::function<TimePoint()>;
  static constexpr std::chrono::seconds kLease{30};

  // `now` defaults to the system clock.
  explicit realtimeCache(combineFunc cf, Clock now = nullptr);

  // Renews the lease of every index; the values found, and whether all were.
  std::pair<statisticQueryResult, bool> Get(const std::vector<statisticIndex>& indexes);
  // Recomputes every leased series from `data` over start..end; drops those whose lease
  // ended before `end`.
  void Refresh(const std::map<uint64_t, mon::RRDData>& data, TimePoint start, TimePoint end);
  size_t IndexLen() const;

 private:
  combineFunc cf_;
  Clock now_;
  mutable std::shared_mutex mu_;  // values_
  std::map<statisticIndex, statviz::StatInfo> values_;
  mutable std::mutex indexMu_;                // indexs_, taken inside mu_
  std::map<statisticIndex, int64_t> indexs_;  // lease end, Unix seconds
};

}  // namespace tolvamgr::api::web::statistic

#endif  // TOLVA_MGR_API_WEB_STATISTIC_REALTIME_CACHE_H_
