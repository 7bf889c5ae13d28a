/*
 * Adds up virtual-drive samples point by point into six series per drive group and into a grand
 * total. getDgStat fixes the number of points, starts each entry as gaps through Empty, and sends
 * each drive's file through MergeFile to MergePoint. Samples are paired by index, not by
 * timestamp.
 */
#include "mgr/api/web/dashboard/dg_stat.h"

#include "mgr/internal/common/enums.h"

namespace tolvamgr::api::web::dashboard {

namespace core = ::tolvamgr::common;

namespace {

// Sizes all six series to n gaps (value -1), which is what lets MergePoint write to dest[p] for
// any p below n without a bounds check.
DgStatView Empty(int64_t id, int64_t n) {
  const std::vector<mon::DataPoint> gaps(static_cast<size_t>(n), mon::DataPoint{-1, 0});
  DgStatView view;
  view.Id = id;
  view.Count = n;
  view.Iops = {gaps, gaps};
  view.Throughput = {gaps, gaps};
  view.Latency = {gaps, gaps};
  return view;
}

void MergePoint(std::vector<mon::DataPoint>& dest, const mon::RRDData& file, core::RrdDataName name,
                size_t p) {
  auto it = file.DataPoint.find(name);
  // A missing or shorter series adds nothing, so the point keeps its gap or the sum so far.
  if (it == file.DataPoint.end() || p >= it->second.size()) return;
  dest[p].Sum(it->second[p]);
}

void MergeFile(DgStatView& view, const mon::RRDData& file, size_t p) {
  MergePoint(view.Iops.Read, file, core::RDN_IOPS_R, p);
  MergePoint(view.Iops.Write, file, core::RDN_IOPS_W, p);
  MergePoint(view.Throughput.Read, file, core::RDN_THROUGHPUT_R, p);
  MergePoint(view.Throughput.Write, file, core::RDN_THROUGHPUT_W, p);
  MergePoint(view.Latency.Read, file, core::RDN_LATENCY_R, p);
  MergePoint(view.Latency.Write, file, core::RDN_LATENCY_W, p);
}

}  // namespace

std::vector<DgStatView> getDgStat(const std::vector<GroupDrives>& groups,
                                  const std::map<uint64_t, mon::RRDData>& files) {
  // The lowest uuid with points decides, whether or not a group lists it: Count 7 gives n = 6.
  // With no such file n stays 0 and the series are empty.
  int64_t n = 0;
  for (const auto& [uuid, file] : files) {
    if (file.Count > 0) {
      n = file.Count - 1;
      break;
    }
  }
  std::vector<DgStatView> views;
  DgStatView all = Empty(-1, n);
  for (const GroupDrives& group : groups) {
    if (group.VirtualDrives.empty()) continue;
    DgStatView view = Empty(group.Id, n);
    for (size_t p = 0; p < static_cast<size_t>(n); ++p) {
      for (uint64_t vd : group.VirtualDrives) {
        auto it = files.find(vd);
        // A group whose drives all lack files still gets its entry, made of gaps.
        if (it == files.end() || it->second.Count <= 0) continue;
        MergeFile(view, it->second, p);
        MergeFile(all, it->second, p);
      }
    }
    views.push_back(std::move(view));
  }
  if (!views.empty()) views.push_back(std::move(all));
  return views;
}

}  // namespace tolvamgr::api::web::dashboard
