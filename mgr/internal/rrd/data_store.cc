/*
 * Keeps one fixed table of data sources and hands out views into it. The disk, CPU and memory
 * views are cut by position, rows 0 to 5, 6 to 8 and 9 to 12, so inserting or moving a row changes
 * what they return unless the offsets follow.
 */
#include "mgr/internal/rrd/data_store.h"

#include <array>

namespace tolvamgr::rrd {
namespace {

DataStore Source(const char* name, uint64_t max, common::RrdDataName data_name) {
  DataStore ds;
  ds.Name = name;
  ds.Max = max;
  ds.DataName = data_name;
  return ds;
}

const std::array<DataStore, 13>& Table() {
  using namespace common;
  // Built on first use and kept until the program ends, so the spans handed out stay valid.
  static const std::array<DataStore, 13> table = {
      Source("R", kNoMax, RDN_IOPS_R),          Source("W", kNoMax, RDN_IOPS_W),
      Source("RT", kNoMax, RDN_THROUGHPUT_R),   Source("WT", kNoMax, RDN_THROUGHPUT_W),
      Source("RL", kNoMax, RDN_LATENCY_R),      Source("WL", kNoMax, RDN_LATENCY_W),
      Source("USER", 100, RDN_CPU_USER),        Source("SYS", 100, RDN_CPU_SYS),
      Source("IDLE", 100, RDN_CPU_IDLE),        Source("USED", kNoMax, RDN_MEM_USED),
      Source("FREE", kNoMax, RDN_MEM_FREE),     Source("CACHE", kNoMax, RDN_MEM_CACHE),
      Source("BUFFER", kNoMax, RDN_MEM_BUFFER),
  };
  return table;
}

}  // namespace

// USER gives "DS:USER:GAUGE:10:0:100"; a source without a bound ends in 18446744073709551615.
std::string DataSourceText(const DataStore& ds) {
  return "DS:" + ds.Name + ":" + ds.Compute + ":" + std::to_string(ds.Heartbeat) + ":" +
         std::to_string(ds.Min) + ":" + std::to_string(ds.Max);
}

std::span<const DataStore> GetDiskStat() {
  return std::span<const DataStore>(Table()).subspan(0, 6);
}
std::span<const DataStore> GetCPUStat() {
  return std::span<const DataStore>(Table()).subspan(6, 3);
}
std::span<const DataStore> GetMemStat() {
  return std::span<const DataStore>(Table()).subspan(9, 4);
}
std::span<const DataStore> AllDataStores() {
  return Table();
}

}  // namespace tolvamgr::rrd
