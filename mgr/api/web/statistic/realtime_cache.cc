/*
 * Keeps computed series in values_ and lease ends in indexs_. Get writes a lease even for a series
 * it can't find, and that lease is what makes the next Refresh ask for it, so a first request
 * misses and a later one can hit. Both methods take mu_ before indexMu_; the reverse order in new
 * code could deadlock.
 */
#include "mgr/api/web/statistic/realtime_cache.h"

#include <set>

namespace tolvamgr::api::web::statistic {

namespace {
int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

realtimeCache::realtimeCache(combineFunc cf, Clock now)
    : cf_(std::move(cf)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::pair<statisticQueryResult, bool> realtimeCache::Get(
    const std::vector<statisticIndex>& indexes) {
  const int64_t lease = UnixSeconds(now_() + kLease);
  std::shared_lock<std::shared_mutex> lock(mu_);
  statisticQueryResult found;
  bool all = true;
  for (const statisticIndex& index : indexes) {
    {
      // Several Gets can run side by side under the shared lock, so the lease map they write needs
      // a mutex of its own.
      std::lock_guard<std::mutex> leases(indexMu_);
      indexs_[index] = lease;
    }
    auto it = values_.find(index);
    if (it == values_.end()) {
      all = false;
    } else {
      found.Data[index] = it->second;
    }
  }
  return {std::move(found), all};
}

void realtimeCache::Refresh(const std::map<uint64_t, mon::RRDData>& data, TimePoint start,
                            TimePoint end) {
  const int64_t endSeconds = UnixSeconds(end);
  std::unique_lock<std::shared_mutex> lock(mu_);
  statisticCombineParams params{start, end, {}, {}};
  std::set<uint64_t> targets;
  std::vector<statisticIndex> expired;
  {
    std::lock_guard<std::mutex> leases(indexMu_);
    for (const auto& [index, leaseEnd] : indexs_) {
      // A lease renewed at second 100 ends at 130: a refresh whose end is 130 still computes the
      // series, one at 131 drops it.
      if (leaseEnd < endSeconds) {
        expired.push_back(index);
        continue;
      }
      if (index.RwAttr == RWA_AGG) params.Preference.Agg = true;
      if (index.RwAttr == RWA_READ) params.Preference.Read = true;
      if (index.RwAttr == RWA_WRITE) params.Preference.Write = true;
      // A set, since one uuid can hold leases on several series but is to be combined once.
      targets.insert(index.Uuid);
    }
  }
  params.Targets.assign(targets.begin(), targets.end());
  if (!params.Targets.empty()) {
    statisticQueryResult result = cf_(data, params);
    for (auto& [index, info] : result.Data) values_[index] = std::move(info);
  }
  std::lock_guard<std::mutex> leases(indexMu_);
  // mu_ has been held exclusively since before the scan, so no Get can have renewed one of these
  // leases in between.
  for (const statisticIndex& index : expired) {
    values_.erase(index);
    indexs_.erase(index);
  }
}

size_t realtimeCache::IndexLen() const {
  std::lock_guard<std::mutex> leases(indexMu_);
  return indexs_.size();
}

}  // namespace tolvamgr::api::web::statistic
