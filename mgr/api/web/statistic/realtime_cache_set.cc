/*
 * Runs a loop that, once per period, fetches the statistics data and hands it to the caches. Run
 * starts the thread, Stop sets a flag and wakes it, and the destructor joins it before any member
 * goes away, so a refresh under way still finds its caches and sources.
 */
#include "mgr/api/web/statistic/realtime_cache_set.h"

namespace tolvamgr::api::web::statistic {

namespace {
constexpr std::chrono::seconds kWindow{300};
constexpr std::chrono::seconds kStep{5};
}  // namespace

// The caches copy sources.now before sources_ takes the rest by move; this holds because they are
// declared ahead of it.
realtimeCacheSet::realtimeCacheSet(const StatisticsHandler& handler, StatisticsSources sources)
    : Pds(combineDataMap, sources.now),
      Vds(combineDataMap, sources.now),
      Dgs(
          [&handler](const std::map<uint64_t, mon::RRDData>& data,
                     const statisticCombineParams& params) {
            return handler.combineDriveGroup(data, params);
          },
          sources.now),
      sources_(std::move(sources)) {
  if (!sources_.now) sources_.now = [] { return std::chrono::system_clock::now(); };
}

realtimeCacheSet::~realtimeCacheSet() {
  Stop();
  if (loop_.joinable()) loop_.join();
}

void realtimeCacheSet::Refresh() {
  const TimePoint end = sources_.now();
  const TimePoint start = end - kWindow;
  if (Pds.IndexLen() > 0) Pds.Refresh(sources_.pdData(kStep, start, end), start, end);
  // Expired leases still count here, so the refresh that drops them does run.
  if (Dgs.IndexLen() + Vds.IndexLen() > 0) {
    std::map<uint64_t, mon::RRDData> data = sources_.vdData(kStep, start, end);
    Dgs.Refresh(data, start, end);
    Vds.Refresh(data, start, end);
  }
}

void realtimeCacheSet::Run() {
  // Assigning over a joinable std::thread would terminate the process.
  if (loop_.joinable()) return;
  loop_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(stopMu_);
    while (!stopCv_.wait_for(lock, kRefreshPeriod, [this] { return stopped_; })) {
      // Released during the refresh so that Stop, which needs this mutex, need not wait for it.
      lock.unlock();
      Refresh();
      lock.lock();
    }
  });
}

void realtimeCacheSet::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
}

}  // namespace tolvamgr::api::web::statistic
