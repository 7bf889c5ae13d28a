// The data sources of the statistics files: one per series, in the order the files hold them.
#ifndef TOLVA_MGR_INTERNAL_RRD_DATA_STORE_H_
#define TOLVA_MGR_INTERNAL_RRD_DATA_STORE_H_

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "mgr/internal/common/enums.h"

namespace tolvamgr::rrd {

// Stands for "no upper bound": written out in full in the file's definition.
inline constexpr uint64_t kNoMax = std::numeric_limits<uint64_t>::max();

struct DataStore {
  std::string Name;
  std::string Compute = "GAUGE";
  // Seconds without an update after which the value reads as unknown.
  uint16_t Heartbeat = 10;
  uint64_t Min = 0;
  uint64_t Max = kNoMax;
  common::RrdDataName DataName{};
};

// "DS:<Name>:<Compute>:<Heartbeat>:<Min>:<Max>".
std::string DataSourceText(const DataStore& ds);

// R, W, RT, WT, RL, WL: a virtual drive's rates.
std::span<const DataStore> GetDiskStat();
// USER, SYS, IDLE: CPU shares in percent.
std::span<const DataStore> GetCPUStat();
// USED, FREE, CACHE, BUFFER: memory in bytes.
std::span<const DataStore> GetMemStat();
// All thirteen, disk first, then CPU, then memory: the order names are looked up in.
std::span<const DataStore> AllDataStores();

}  // namespace tolvamgr::rrd

#endif  // TOLVA_MGR_INTERNAL_RRD_DATA_STORE_H_
