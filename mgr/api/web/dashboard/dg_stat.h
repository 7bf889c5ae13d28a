// The per drive-group performance series of the overview page, summed over each group's
// virtual drives from their statistics files, and one entry for all groups together.
#ifndef TOLVA_MGR_API_WEB_DASHBOARD_DG_STAT_H_
#define TOLVA_MGR_API_WEB_DASHBOARD_DG_STAT_H_

#include <cstdint>
#include <map>
#include <vector>

#include "mgr/internal/mon/series.h"

namespace tolvamgr::api::web::dashboard {

struct PerformanceIO {
  std::vector<mon::DataPoint> Read;
  std::vector<mon::DataPoint> Write;
};

struct DgStatView {
  int64_t Id = 0;     // the drive group's id; -1 for all groups together
  int64_t Count = 0;  // points per series
  PerformanceIO Iops;
  PerformanceIO Throughput;
  PerformanceIO Latency;
};

// A drive group and the uuids of its virtual drives.
struct GroupDrives {
  int64_t Id = 0;
  std::vector<uint64_t> VirtualDrives;
};

// `groups` in id order; `files` the virtual drives' series by uuid. n is Count - 1 of the
// first file with points. Each group with virtual drives gets an entry of n points per series
// (the merge of its drives' samples; latencies are summed like the rest), then, when any
// did, one entry with id -1 over all of them.
std::vector<DgStatView> getDgStat(const std::vector<GroupDrives>& groups,
                                  const std::map<uint64_t, mon::RRDData>& files);

}  // namespace tolvamgr::api::web::dashboard

#endif  // TOLVA_MGR_API_WEB_DASHBOARD_DG_STAT_H_
