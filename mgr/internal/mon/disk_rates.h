// A virtual drive's read and write rates from two readings of its disk's counters.
#ifndef TOLVA_MGR_INTERNAL_MON_DISK_RATES_H_
#define TOLVA_MGR_INTERNAL_MON_DISK_RATES_H_

#include <cstdint>
#include <string>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::mon {

// The 88-byte record the disk performance request answers.
struct diskPerformance {
  int64_t BytesRead = 0;
  int64_t BytesWritten = 0;
  int64_t ReadTime = 0;
  int64_t WriteTime = 0;
  int64_t IdleTime = 0;
  uint32_t ReadCount = 0;
  uint32_t WriteCount = 0;
  uint32_t QueueDepth = 0;
  uint32_t SplitCount = 0;
  // System time of the query, in 100-ns units.
  int64_t QueryTime = 0;
  uint32_t StorageDeviceNumber = 0;
  uint16_t StorageManagerName[8] = {};
};
static_assert(sizeof(diskPerformance) == 88, "the disk performance record is 88 bytes");

// One pass's rates of one drive, per second.
struct giostatDisk {
  std::string DiskDevice;
  double ReadIOPS = 0;
  double WrtieIOPS = 0;
  double ReadThroughput = 0;
  double WriteThroudhput = 0;
  double ReadLatency = 0;
  double WriteLatency = 0;
};

// The counters of the disk "\\.\" + devPath; all zeros, with the reason, when it cannot be
// opened or does not answer.
common::Result<diskPerformance> getDiskPerformance(const std::string& devPath);

// Rates over the whole seconds between the two query times. Zero when there is no earlier
// reading (its query time 0), when both fall in one second, or when the query time or a byte
// counter went backwards (a disk that came up again counts from 0: its first reading only
// starts a new series). An operation count that passed 2^32 counts on from 0: its difference
// is taken modulo 2^32.
giostatDisk DiskRates(const std::string& devPath, const diskPerformance& last,
                      const diskPerformance& now);

}  // namespace tolvamgr::mon

#endif  // TOLVA_MGR_INTERNAL_MON_DISK_RATES_H_
