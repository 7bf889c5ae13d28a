// Statistics files read back into series, and the merging of points.

#include "mgr/internal/mon/series.h"

#include <gtest/gtest.h>

#include <fstream>

#include "mgr/internal/rrd/rrd.h"
#include "mgr/internal/rrd/test_files.h"

namespace tolvamgr::mon {
namespace {

using namespace std::chrono;
using common::RrdDataName;

// A multiple of 5, so the 5-second steps read below begin exactly here.
const rrd::TimePoint kT0 = rrd::TimePoint(seconds(1700000000));

TEST(DataPointTest, SumTakesTheTimeAndAddsKnownValues) {
  struct Case {
    double mine, other, want;
  };
  // The cases turn on the difference between -1 and 0: -1 + 0 gives 0, a known value, while 3 + -1
  // stays 3 because a missing point subtracts nothing. NaN on the other side is treated as missing
  // too.
  const Case cases[] = {
      {-1, 5, 5}, {3, 5, 8}, {3, -1, 3}, {-1, -1, -1}, {0, 0, 0}, {2, std::nan(""), 2}, {-1, 0, 0},
  };
  for (const Case& c : cases) {
    DataPoint p{c.mine, 10};
    p.Sum({c.other, 20});
    EXPECT_EQ(p.Value, c.want) << c.mine << " + " << c.other;
    EXPECT_EQ(p.Time, 20);
  }
  EXPECT_EQ(nlohmann::json(DataPoint{1.5, 7}).dump(), R"({"t":7,"v":1.5})");
}

// Each test gets a fresh machine and statistics folder, so files made by one test are not seen by
// another.
class SeriesTest : public ::testing::Test {
 protected:
  SeriesTest() { rrd::InitRRD(kT0); }
  // Fills only the read rate and read throughput. The six values must follow the order of
  // GetDiskStat's sources, and `at` must grow from call to call for one file.
  void Put(const std::string& name, int at, double r, double rt) {
    const rrd::Value values[] = {r, 0.0, rt, 0.0, 0.0, 0.0};
    ASSERT_FALSE(rrd::UpdateRRD(name, rrd::GetDiskStat(), values, kT0 + seconds(at)));
  }

  // Declared before log_, which is built on it; both exist by the time the constructor body calls
  // InitRRD.
  sim::TestMachine machine_;
  rrd::testing::LogFile log_{machine_};
};

TEST_F(SeriesTest, AFileBecomesOneSeriesPerSourceWithMissingValuesAsMinusOne) {
  rrd::CreateRRD("DISK_vd_77", rrd::GetDiskStat(), kT0);
  Put("DISK_vd_77", 5, 1000, 104857600);
  Put("DISK_vd_77", 10, 500, 1024);
  // Nothing from 10 s to 30 s: beyond the heartbeat, those steps hold no value.
  Put("DISK_vd_77", 30, 7, 7);
  // 30 seconds at a step of 5 answer 7 rows, the last one starting at the end time itself.
  RRDData data = getData("DISK_vd_77", seconds(5), kT0, kT0 + seconds(30));
  EXPECT_EQ(data.Step, 5);
  EXPECT_EQ(data.Start, 1700000000u);
  EXPECT_EQ(data.Count, 7);
  ASSERT_EQ(data.DataPoint.size(), 6u);
  const std::vector<DataPoint>& reads = data.DataPoint[common::RDN_IOPS_R];
  ASSERT_EQ(reads.size(), 7u);
  // A row carries the time its step begins, so the sample put at 5 s is row 0 and the one at 10 s
  // is row 1. Rows 2 to 5 are the gap before 30 s, and row 6 lies after the last sample.
  const double want[] = {1000, 500, -1, -1, -1, -1, -1};
  for (size_t k = 0; k < reads.size(); ++k) {
    EXPECT_EQ(reads[k].Value, want[k]) << k;
    EXPECT_EQ(reads[k].Time, 1700000000 + 5 * static_cast<int64_t>(k)) << k;
  }
  EXPECT_EQ(data.DataPoint[common::RDN_THROUGHPUT_R][0].Value, 104857600);
  EXPECT_EQ(data.DataPoint[common::RDN_LATENCY_W][1].Value, 0);
}

// The second uuid does not fit in 32 bits, and its file never gets a sample, so its first point
// must be -1 and not 0.
TEST_F(SeriesTest, DrivesByTheUuidThatEndsTheirFileNames) {
  rrd::CreateRRD("DISK_vd_5", rrd::GetDiskStat(), kT0);
  rrd::CreateRRD("DISK_vd_123456789012", rrd::GetDiskStat(), kT0);
  Put("DISK_vd_5", 5, 42, 0);
  std::map<uint64_t, RRDData> all =
      getAllDeviceData(rrd::GetRRDFiles("DISK_vd_"), seconds(5), kT0, kT0 + seconds(10));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[5].DataPoint[common::RDN_IOPS_R][0].Value, 42);
  EXPECT_EQ(all[123456789012].DataPoint[common::RDN_IOPS_R][0].Value, -1);
}

TEST_F(SeriesTest, ANameWithoutANumberOrAnUnknownSourceRaises) {
  // An empty file is enough: the uuid is parsed from the name before the file would be read.
  std::ofstream(rrd::testing::HostPath(machine_, rrd::FilePath("DISK_vd_abc")));
  EXPECT_THROW(getAllDeviceData(rrd::GetRRDFiles("DISK_vd_"), seconds(5), kT0, kT0 + seconds(10)),
               log::Panic);
  EXPECT_NE(log_.Text().find("[PANIC]"), std::string::npos);
  EXPECT_NE(log_.Text().find("[Mon] parse rrd file uuid failed: "), std::string::npos);

  // No sample is needed here, since getData looks up the name of each column even when it holds no
  // values.
  rrd::DataStore odd;
  odd.Name = "ODD";
  rrd::CreateRRD("DISK_pd_3", std::span<const rrd::DataStore>(&odd, 1), kT0);
  // Caught by hand so that the message can be compared as well as the type.
  try {
    getData("DISK_pd_3", seconds(5), kT0, kT0 + seconds(10));
    ADD_FAILURE() << "an unknown source was filed";
  } catch (const log::Panic& p) {
    EXPECT_EQ(std::string(p.what()), "[Mon] get target data type failed: ODD");
  }
  // W, RT, WT and RL are left out; reading a drive's file in the first SeriesTest looks them up.
  for (const char* name : {"USER", "SYS", "IDLE", "USED", "FREE", "CACHE", "BUFFER", "R", "WL"}) {
    EXPECT_NO_THROW(getTargetDataName(name)) << name;
  }
  EXPECT_EQ(getTargetDataName("BUFFER"), common::RDN_MEM_BUFFER);
}

}  // namespace
}  // namespace tolvamgr::mon
