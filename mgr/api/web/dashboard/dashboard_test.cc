/*
 * Checks the dashboard's rules and its answer cache against fixed tables and hand-worked figures.
 * The rule tests run row by row: each row holds an input with its expected outcome, and the
 * streamed state or key names the row that failed. The series test feeds synthetic statistics
 * files from File through getDgStat and compares single points. The cache tests drive time through
 * an injected clock where age matters, and use the real clock only to measure how long Stop takes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mgr/api/web/dashboard/dg_stat.h"
#include "mgr/api/web/dashboard/health.h"
#include "mgr/api/web/dashboard/realtime_cache.h"
#include "mgr/internal/rrd/test_files.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::dashboard {
namespace {

namespace core = ::tolvamgr::common;
using namespace std::chrono_literals;

TEST(DashboardRulesTest, RangeTable) {
  struct Row {
    int64_t key;
    int64_t window;
    int step, limit;
  };
  const Row rows[] = {{0, 300, 5, 180},     {1, 1800, 5, 180},    {2, 3600, 5, 180},
                      {3, 21600, 120, 188}, {4, 43200, 120, 180}, {5, 86400, 120, 180},
                      {6, 604800, 600, 180}};
  // The size check catches an eighth range added without a row here, and stops the test before
  // at() could throw on a shrunken table.
  ASSERT_EQ(dateRangeOptMap().size(), 7u);
  for (const Row& r : rows) {
    const rangeOption& o = dateRangeOptMap().at(r.key);
    EXPECT_EQ(o.Offset.count(), r.window) << r.key;
    EXPECT_EQ(o.Resoluton, r.step) << r.key;
    EXPECT_EQ(o.Limit, r.limit) << r.key;
  }
  // 7 and -1 lie just outside the key range on either side; count() is used because at() would
  // throw for them.
  EXPECT_EQ(dateRangeOptMap().count(7), 0u);
  EXPECT_EQ(dateRangeOptMap().count(-1), 0u);
}

TEST(DashboardRulesTest, DriveGroupStates) {
  sim::TestMachine machine;
  // The log is set up before the loop because the last check reads the line that CountDgState
  // writes for state 42.
  rrd::testing::LogFile log(machine);
  struct Row {
    // The state is held as a plain int so that a row can carry 42, which has no enumerator, and is
    // cast only at the call.
    int state;
    std::string listed;
    int healthy, warning, error;
  };
  const Row rows[] = {
      {core::DGS_OPTIMAL, "healthy", 1, 0, 0},
      {core::DGS_INIT, "healthy", 0, 1, 0},
      {core::DGS_OFFLINE, "warning", 0, 1, 0},
      {core::DGS_DEGRADED, "warning", 0, 1, 0},
      {core::DGS_PARTIALLY_DEGRADED, "warning", 0, 1, 0},
      {core::DGS_RECOVERY, "warning", 0, 1, 0},
      {core::DGS_RESYNC, "warning", 0, 1, 0},
      {core::DGS_FAILED, "error", 0, 0, 1},
      {core::DGS_RESCUE, "error", 0, 0, 1},
      // States this release does not know: shown as a warning, the page still answers.
      {core::DGS_UNKNOWN, "warning", 0, 1, 0},
      {42, "warning", 0, 1, 0},
  };
  for (const Row& r : rows) {
    // Fresh counts for each row make a total of 1 prove that the call raised exactly one counter,
    // once.
    DgStatesCount counts;
    EXPECT_EQ(CountDgState(static_cast<core::DriveGroupState>(r.state), counts), r.listed)
        << r.state;
    EXPECT_EQ(counts.Healthy, r.healthy) << r.state;
    EXPECT_EQ(counts.Warning, r.warning) << r.state;
    EXPECT_EQ(counts.Error, r.error) << r.state;
    EXPECT_EQ(counts.Unconfigured, 0);
    EXPECT_EQ(counts.Total(), 1);
  }
  EXPECT_NE(log.Text().find("[Dashboard] GetDashboard: unknown dg state 42, shown as warning"),
            std::string::npos);
}

TEST(DashboardRulesTest, PhysicalDriveStates) {
  sim::TestMachine machine;
  rrd::testing::LogFile log(machine);
  struct Row {
    int state;
    int healthy, unconfigured, error, warning;
  };
  // The columns follow PdStatesCount, with error before warning, unlike the drive-group table
  // above. PDS_UNKNOWN has a case of its own and counts as an error without a log line, while
  // PDS_HOTSPARE and 77 reach the default branch.
  const Row rows[] = {
      {core::PDS_ONLINE, 1, 0, 0, 0},
      {core::PDS_UNCONFIGURED_GOOD, 0, 1, 0, 0},
      {core::PDS_UNKNOWN, 0, 0, 1, 0},
      {core::PDS_FAILED, 0, 0, 1, 0},
      {core::PDS_MISSING, 0, 0, 1, 0},
      {core::PDS_OFFLINE, 0, 0, 0, 1},
      {core::PDS_REBUILD, 0, 0, 0, 1},
      {core::PDS_UNCONFIGURED_BAD, 0, 0, 0, 1},
      {core::PDS_REBUILD_PENDING, 0, 0, 0, 1},
      // Unknown to this release: an error, logged, no failed request.
      {core::PDS_HOTSPARE, 0, 0, 1, 0},
      {77, 0, 0, 1, 0},
  };
  for (const Row& r : rows) {
    PdStatesCount counts;
    CountPdState(static_cast<core::PhysicalDriveState>(r.state), counts);
    EXPECT_EQ(counts.Healthy, r.healthy) << r.state;
    EXPECT_EQ(counts.Unconfigured, r.unconfigured) << r.state;
    EXPECT_EQ(counts.Error, r.error) << r.state;
    EXPECT_EQ(counts.Warning, r.warning) << r.state;
  }
  EXPECT_NE(log.Text().find("[Dashboard] GetDashboard: unknown pd state 77, counted as error"),
            std::string::npos);
}

TEST(DashboardRulesTest, OverallStateInOrder) {
  struct Row {
    size_t pds, dgs, vds;
    DgStatesCount dg;
    PdStatesCount pd;
    std::string overall;
  };
  // The braces fill the structs in member order: healthy, warning, error, unconfigured for groups,
  // but healthy, unconfigured, error, warning for drives. The second row has a failed group and
  // still reads "unconfigured", since the missing virtual drives are tested first. The fifth has a
  // drive in error under a healthy group, which gives only "warning".
  const Row rows[] = {
      {0, 0, 0, {}, {}, "unconfigured"},
      {2, 1, 0, {0, 0, 1, 0}, {}, "unconfigured"},  // groups without virtual drives
      {2, 1, 1, {0, 0, 1, 0}, {0, 0, 0, 1}, "error"},
      {2, 1, 1, {1, 0, 0, 0}, {1, 0, 0, 1}, "warning"},
      {2, 1, 1, {1, 0, 0, 0}, {1, 0, 1, 0}, "warning"},
      {2, 1, 1, {0, 1, 0, 0}, {2, 0, 0, 0}, "warning"},
      {2, 1, 1, {1, 0, 0, 0}, {2, 0, 0, 0}, "healthy"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(OverallState(r.pds, r.dgs, r.vds, r.dg, r.pd), r.overall);
  }
}

TEST(DashboardRulesTest, ControllerSensorAndFigures) {
  // A sensor row lists fan speed before temperature, while ControllerSensor returns temperature
  // first, so 50 and 62 for GPU-2 come back as (62, 50).
  std::vector<mon::SensorInfo> sensors = {
      {"GPU-1", "", true, 40, true, 61},
      {"GPU-2", "S2", true, 50, true, 62},
      {"GPU-9", "S2", true, 55, true, 63},
  };
  EXPECT_EQ(ControllerSensor(sensors, "GPU-2", ""), std::make_pair(62, 50));
  // S2 belongs to both GPU-2 and GPU-9, so this fixes that list order decides.
  EXPECT_EQ(ControllerSensor(sensors, "GPU-x", "S2"), std::make_pair(62, 50)) << "the first";
  EXPECT_EQ(ControllerSensor(sensors, "GPU-x", ""), std::make_pair(-1, -1))
      << "an empty serial matches no sensor without one";
  EXPECT_EQ(ControllerSensor({}, "GPU-1", "S1"), std::make_pair(-1, -1));

  // Zero and negative minimums mean no usable latency, so 0 must not win over 2.5.
  EXPECT_EQ(MinLatency(0, 2.5), 2.5);
  EXPECT_EQ(MinLatency(1.0, 2.5), 1.0);
  EXPECT_EQ(MinLatency(-1, 0), 0);

  std::vector<mon::DataPoint> current = {{200, 1}, {210, 2}, {-1, 3}};
  // Count 3 reads index 1, which is 210. Count 4 reads index 2, whose -1 becomes 0, and count 1 is
  // too small to have a point at count - 2.
  EXPECT_EQ(CurrentValue(current, 3), 210) << "point Count - 2";
  EXPECT_EQ(CurrentValue(current, 4), 0) << "a gap reads 0";
  EXPECT_EQ(CurrentValue(current, 1), 0);
}

// Builds a statistics file with constant read and write rates at 5-second steps and a latency gap
// at point 0. Throughput and write latency are left out on purpose of the series map, so the merge
// also meets absent series.
mon::RRDData File(double r, double w, int64_t count) {
  mon::RRDData file;
  file.Count = count;
  for (int64_t i = 0; i < count; ++i) {
    int64_t t = 1000 + 5 * i;
    file.DataPoint[core::RDN_IOPS_R].push_back({r, t});
    file.DataPoint[core::RDN_IOPS_W].push_back({w, t});
    file.DataPoint[core::RDN_LATENCY_R].push_back({i == 0 ? -1 : 1.5, t});
  }
  return file;
}

TEST(DashboardRulesTest, GroupSeriesSumTheirVirtualDrives) {
  // File 11 comes first in the map with Count 7, so all entries get 6 points, even group 2, whose
  // only known drive has 4. Uuid 99 has no file and must be skipped.
  std::map<uint64_t, mon::RRDData> files = {
      {11, File(100, 50, 7)}, {12, File(100, 50, 7)}, {21, File(7, 3, 4)}};
  std::vector<DgStatView> views = getDgStat({{0, {11, 12}}, {1, {}}, {2, {21, 99}}}, files);
  ASSERT_EQ(views.size(), 3u) << "groups without virtual drives get no entry";
  EXPECT_EQ(views[0].Id, 0);
  EXPECT_EQ(views[1].Id, 2);
  EXPECT_EQ(views[2].Id, -1);
  for (const DgStatView& v : views) EXPECT_EQ(v.Count, 6);
  EXPECT_EQ(views[0].Iops.Read[4].Value, 200);
  EXPECT_EQ(views[0].Iops.Write[4].Value, 100);
  EXPECT_EQ(views[0].Latency.Read[0].Value, -1) << "no sample anywhere stays a gap";
  EXPECT_EQ(views[0].Latency.Read[1].Value, 3) << "latencies are summed";
  EXPECT_EQ(views[1].Iops.Read[2].Value, 7);
  EXPECT_EQ(views[1].Iops.Read[4].Value, -1) << "a short file gives only what it has";
  // At point 2 the total adds 100 + 100 from group 0 and 7 from group 2.
  EXPECT_EQ(views[2].Iops.Read[2].Value, 207);
  EXPECT_EQ(views[0].Throughput.Read[3].Value, -1);

  EXPECT_TRUE(getDgStat({{0, {}}}, files).empty()) << "no -1 entry without groups";
}

TEST(RealtimeCacheTest, EntriesLiveUntilTwiceTheirDuration) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1766100000));
  // The clock captures now by reference, so changing the variable moves the cache's time without
  // sleeping.
  RealtimeCache cache([&] { return now; });
  EXPECT_FALSE(cache.Get(0));
  cache.Set(0, {{"n", 1}}, 2s);
  // At 3 s the entry is past its 2 s duration but within twice that, so the sweep must keep it.
  now += 3s;
  cache.Refresh();
  ASSERT_TRUE(cache.Get(0));
  EXPECT_EQ((*cache.Get(0))["n"], 1);
  EXPECT_FALSE(cache.Get(1)) << "per key";
  now += 1500ms;  // 4.5 s after storing: more than twice the duration
  EXPECT_FALSE(cache.Get(0)) << "what the next sweep removes is never served";
  cache.Refresh();
  // Turning the clock back to 3 s would make the entry servable again if it still existed, so the
  // miss proves that Refresh erased it.
  now -= 1500ms;
  EXPECT_FALSE(cache.Get(0)) << "the sweep removed it";
}

TEST(RealtimeCacheTest, StopReturnsAtOnceAndANewCacheStartsEmpty) {
  for (int run = 0; run < 2; ++run) {
    RealtimeCache cache;
    EXPECT_FALSE(cache.Get(0)) << "run " << run;
    cache.Run();
    cache.Set(0, {{"run", run}}, 2s);
    // The sweep waits 5 seconds at a time, so finishing within 1 second shows that Stop doesn't
    // sit out the period. The join happens later, in the destructor, outside the measured span.
    auto before = std::chrono::steady_clock::now();
    cache.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
}

}  // namespace
}  // namespace tolvamgr::api::web::dashboard
