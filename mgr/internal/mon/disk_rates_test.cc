// Rates from two readings of a disk's counters, and the readings themselves on the simulated
// machine's disks.

#include "mgr/internal/mon/disk_rates.h"

#include <gtest/gtest.h>

#include "mgr/internal/mon/test_machine_disks.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::mon {
namespace {

using testing::kMiB;
using testing::kSecond;

// A query time well after 1601, on a whole second.
constexpr int64_t kT = 133000000000000000;

// Fields without a parameter stay 0; DiskRates reads none of them. A query_time of 0 makes the
// reading count as absent.
diskPerformance Reading(int64_t query_time, uint32_t reads, int64_t bytes_read, uint32_t writes,
                        int64_t bytes_written) {
  diskPerformance p;
  p.QueryTime = query_time;
  p.ReadCount = reads;
  p.BytesRead = bytes_read;
  p.WriteCount = writes;
  p.BytesWritten = bytes_written;
  return p;
}

TEST(DiskRatesTest, WholeSecondsOfQueryTimeAndCounterDeltas) {
  // The wanted values list both operation rates first, then both throughputs, while Reading takes
  // count and bytes together for each direction.
  struct Case {
    const char* what;
    diskPerformance last, now;
    double r, w, rt, wt;
  };
  // In the first case (3500 - 500) / 3 gives 1000 reads and 300 MiB / 3 gives 104857600 bytes per
  // second. The two 3.99 s cases differ only in where they start within a second, which makes the
  // divisor 3 or 4 and the rate 1000 or 750. In the wrap case 29 - 4294967295 is 30 modulo 2^32,
  // so 10 writes per second. A disk back from 0 must not pass for a wrap: 2000 - 5000 would become
  // 4294964296 reads, and the smaller byte counter prevents that.
  const Case cases[] = {
      {"3,000 reads and 300 MiB in 3 s", Reading(kT, 500, 7, 10, 0),
       Reading(kT + 3 * kSecond, 3500, 7 + 300 * kMiB, 40, 3 * kMiB), 1000, 10, 104857600, 1048576},
      {"3.99 s that span 3 whole seconds", Reading(kT, 0, 0, 0, 0),
       Reading(kT + 3 * kSecond + 9900000, 3000, 0, 0, 0), 1000, 0, 0, 0},
      {"3.99 s that span 4 whole seconds", Reading(kT + 5000000, 0, 0, 0, 0),
       Reading(kT + 4 * kSecond + 4900000, 3000, 0, 0, 0), 750, 0, 0, 0},
      {"rates are whole numbers", Reading(kT, 0, 0, 0, 0), Reading(kT + 3 * kSecond, 10, 0, 0, 0),
       3, 0, 0, 0},
      {"no earlier reading", Reading(0, 0, 0, 0, 0), Reading(kT, 3000, 300 * kMiB, 0, 0), 0, 0, 0,
       0},
      {"both in one second", Reading(kT, 0, 0, 0, 0), Reading(kT + 9999999, 3000, 0, 0, 0), 0, 0, 0,
       0},
      {"query time went back", Reading(kT + 6 * kSecond, 0, 0, 0, 0),
       Reading(kT + 3 * kSecond, 3000, 0, 0, 0), 0, 0, 0, 0},
      {"a disk back from 0", Reading(kT, 5000, 5 * kMiB, 0, 0),
       Reading(kT + 3 * kSecond, 2000, 2 * kMiB, 0, 0), 0, 0, 0, 0},
      {"32-bit counts that wrapped", Reading(kT, 0xFFFFFF00u, kMiB, 0xFFFFFFFFu, kMiB),
       Reading(kT + 3 * kSecond, 2744, 4 * kMiB, 29, 4 * kMiB), 1000, 10, 1048576, 1048576},
      {"bytes written went back", Reading(kT, 0, 0, 0, 9 * kMiB),
       Reading(kT + 3 * kSecond, 3000, 0, 0, kMiB), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    giostatDisk rates = DiskRates("PhysicalDrive5", c.last, c.now);
    EXPECT_EQ(rates.DiskDevice, "PhysicalDrive5");
    EXPECT_EQ(rates.ReadIOPS, c.r) << c.what;
    EXPECT_EQ(rates.WrtieIOPS, c.w) << c.what;
    EXPECT_EQ(rates.ReadThroughput, c.rt) << c.what;
    EXPECT_EQ(rates.WriteThroudhput, c.wt) << c.what;
    // DiskRates never sets the latencies, so they keep the zeros of a new giostatDisk.
    EXPECT_EQ(rates.ReadLatency + rates.WriteLatency, 0) << c.what;
  }
}

// Goes through the real open and control calls, so it also checks that the record's fields sit at
// the offsets the disk fills.
TEST(DiskPerformanceTest, TheDiskAnswersItsCountersAndAMissingOneZeros) {
  sim::TestMachine machine;
  testing::AddDisk(machine.machine(), 5);
  testing::SetCounters(machine.machine(), 5,
                       {{"bytes_read", 300 * kMiB},
                        {"bytes_written", 7},
                        {"read_count", 3000},
                        {"write_count", 4294967295u},
                        {"query_time", kT}});
  auto [perf, err] = getDiskPerformance("PhysicalDrive5");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(perf.BytesRead, 300 * kMiB);
  EXPECT_EQ(perf.BytesWritten, 7);
  EXPECT_EQ(perf.ReadCount, 3000u);
  // The largest 32-bit count must come through unsigned and unclipped, since DiskRates relies on
  // the full range for its modulo difference.
  EXPECT_EQ(perf.WriteCount, 4294967295u);
  EXPECT_EQ(perf.QueryTime, kT);
  EXPECT_EQ(perf.StorageDeviceNumber, 5u);

  // Disk 9 was never added, so the open fails. The zero query time matters most: stored as an
  // earlier reading, it makes the next rates zero.
  auto [none, missing] = getDiskPerformance("PhysicalDrive9");
  EXPECT_TRUE(missing);
  EXPECT_EQ(none.QueryTime, 0);
  EXPECT_EQ(none.ReadCount, 0u);
}

}  // namespace
}  // namespace tolvamgr::mon
