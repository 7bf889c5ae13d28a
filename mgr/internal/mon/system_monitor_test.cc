// The system monitor on a test machine: its samples land in real statistics files under the
// machine's C:, virtual drives are measured on the machine's disks, and time and ticks are the
// test's.

#include "mgr/internal/mon/system_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mgr/internal/host/metrics.h"
#include "mgr/internal/host/windows_utilities.h"
#include "mgr/internal/mon/test_machine_disks.h"
#include "mgr/internal/rrd/rrd.h"
#include "mgr/internal/rrd/test_files.h"

namespace tolvamgr::mon {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using rrd::testing::Rrdtool;
using testing::kMiB;
using testing::kSecond;

const rrd::TimePoint kClockStart = rrd::TimePoint(seconds(1700000000));
// The disks' query time runs apart from the monitor's clock: rates are divided by the first, file
// rows are stamped with the second.
constexpr int64_t kQuery = 133000000000000000;

// The flag is atomic because the run in the last test reads it from another thread.
class FakeStatus : public StatusCheckService {
 public:
  bool IsActive() override { return active.load(); }
  std::atomic<bool> active{true};
};

class FakeDrives : public VirtualDriveUsecase {
 public:
  std::map<uint64_t, VirtualDriveDevice> GetMap() override {
    std::lock_guard<std::mutex> lock(mu);
    return drives;
  }
  void Set(std::map<uint64_t, VirtualDriveDevice> d) {
    std::lock_guard<std::mutex> lock(mu);
    drives = std::move(d);
  }
  std::mutex mu;
  std::map<uint64_t, VirtualDriveDevice> drives;
};

// Ticks that the test hands out one by one.
class ManualTicks : public Ticks {
 public:
  // Shared between the test and the run: the test raises pending to allow a pass and watches calls
  // to learn that it has ended.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    int calls = 0;  // Next calls so far: one more than the samples finished
  };
  explicit ManualTicks(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Cancelling the context does not wake cv, so the wait is cut into 5 ms slices, and a cancelled
  // run ends within about one of them.
  bool Next(const services::Context& ctx) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    ++s_->calls;
    s_->cv.notify_all();
    while (s_->pending == 0) {
      if (ctx.Done()) return false;
      s_->cv.wait_for(lock, milliseconds(5));
    }
    --s_->pending;
    return true;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Tests drive the monitor through PassAt on their own thread; only the last one starts a run.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    rrd::InitRRD(kClockStart);
    testing::AddDisk(machine_.machine(), 5);
    testing::AddDisk(machine_.machine(), 6);
    // The disk source stays the real one, so drives are measured through the simulated machine's
    // disks. The replaced sources read the fixture's fields at each call, which lets a test change
    // them between passes.
    MonitorSources sources = DefaultSources();
    sources.cpu = [this] { return cpu_; };
    sources.memory = [this] { return mem_; };
    sources.now = [this] { return now_.load(); };
    sources.ticks = [this] { return std::make_unique<ManualTicks>(ticks_); };
    monitor_ = std::make_shared<SystemMonitor>(status_, drives_, sources);
  }

  // One pass, `at` seconds after the files were made.
  void PassAt(int at) {
    now_ = kClockStart + seconds(at);
    monitor_->Sample();
  }
  std::string Host(const std::string& name) {
    return rrd::testing::HostPath(machine_, rrd::FilePath(name)).string();
  }
  std::string LastUpdate(const std::string& name) {
    return Rrdtool("lastupdate '" + Host(name) + "'");
  }
  bool Exists(const std::string& name) { return fs::exists(Host(name)); }
  // Counters left out here, the written bytes and writes, keep what the disk already has.
  void Counters(uint32_t disk, int64_t query, uint32_t reads, int64_t bytes_read) {
    testing::SetCounters(
        machine_.machine(), disk,
        {{"query_time", query}, {"read_count", reads}, {"bytes_read", bytes_read}});
  }

  sim::TestMachine machine_;
  rrd::testing::LogFile log_{machine_};
  std::shared_ptr<FakeStatus> status_ = std::make_shared<FakeStatus>();
  std::shared_ptr<FakeDrives> drives_ = std::make_shared<FakeDrives>();
  std::shared_ptr<ManualTicks::Shared> ticks_ = std::make_shared<ManualTicks::Shared>();
  // In order: user, system, idle, iowait and softirq. They add up to 100, so the shares equal the
  // figures.
  common::Result<host::CpuUtilization> cpu_{{20, 30, 50, 0, 0}, {}};
  common::Result<host::MemInfo> mem_{{16, 2, 10, 62.5, 6, 1, 4}, {}};
  std::atomic<rrd::TimePoint> now_{kClockStart};
  std::shared_ptr<SystemMonitor> monitor_;
};

TEST_F(MonitorTest, ADriveReadingThreeThousandOpsAndThreeHundredMiBInThreeSeconds) {
  drives_->Set({{4242, {4242, "PhysicalDrive5"}}});
  // The counts begin above 0 to show that rates come from differences and not from totals.
  Counters(5, kQuery, 1000, kMiB);
  PassAt(3);
  // The file is made at the first pass; that pass's zeros fall in its creation second.
  ASSERT_TRUE(Exists("DISK_vd_4242"));
  EXPECT_NE(log_.Text().find("[RRD] update RRD DISK_vd_4242 failed, err: "), std::string::npos);
  // 3,000 more reads and 300 MiB more over 3 s: 1000 operations and 104857600 bytes per second.
  Counters(5, kQuery + 3 * kSecond, 4000, kMiB + 300 * kMiB);
  PassAt(6);
  EXPECT_EQ(LastUpdate("DISK_vd_4242"), " R W RT WT RL WL\n\n1700000006: 1000 0 104857600 0 0 0\n");

  // Deleting the drive deletes its file at the next pass.
  drives_->Set({});
  PassAt(9);
  EXPECT_FALSE(Exists("DISK_vd_4242"));
}

TEST_F(MonitorTest, FilesFollowTheDriveSetOnlyWhileTheEngineAnswers) {
  // Its name fits the pattern with "abc" in the uuid's place, so it is listed and then deleted as
  // a file without a drive.
  std::ofstream(Host("DISK_vd_abc"));  // matches no drive
  drives_->Set({{1, {1, "PhysicalDrive5"}}, {2, {2, "PhysicalDrive6"}}});
  status_->active = false;
  // An inactive engine means no file is made and none is deleted, not even the stray one.
  PassAt(3);
  EXPECT_FALSE(Exists("DISK_vd_1"));
  EXPECT_TRUE(Exists("DISK_vd_abc"));

  status_->active = true;
  PassAt(6);
  EXPECT_TRUE(Exists("DISK_vd_1"));
  EXPECT_TRUE(Exists("DISK_vd_2"));
  EXPECT_FALSE(Exists("DISK_vd_abc"));
  EXPECT_EQ(log_.Text().find("Failed to parse PD rrd file path"), std::string::npos);

  // A drive deleted while the engine does not answer keeps its file until the next pass.
  drives_->Set({{1, {1, "PhysicalDrive5"}}});
  status_->active = false;
  PassAt(9);
  EXPECT_TRUE(Exists("DISK_vd_2"));
  status_->active = true;
  PassAt(12);
  EXPECT_FALSE(Exists("DISK_vd_2"));
  EXPECT_TRUE(Exists("DISK_vd_1"));
}

// If the old reading were still remembered at 9 s, the rate would be 9000 / 9 = 1000 reads per
// second instead of the 0 expected.
TEST_F(MonitorTest, ADriveBackOnItsPathStartsANewSeries) {
  drives_->Set({{7, {7, "PhysicalDrive5"}}});
  Counters(5, kQuery, 1000, 0);
  PassAt(3);
  drives_->Set({});
  // This pass both deletes the drive's file and forgets the counters of its path.
  PassAt(6);
  // Back, with a file in place, after 9 s and 9,000 more reads.
  rrd::CreateRRD("DISK_vd_7", rrd::GetDiskStat(), kClockStart + seconds(8));
  drives_->Set({{7, {7, "PhysicalDrive5"}}});
  Counters(5, kQuery + 9 * kSecond, 10000, 0);
  PassAt(9);
  EXPECT_EQ(LastUpdate("DISK_vd_7"), " R W RT WT RL WL\n\n1700000009: 0 0 0 0 0 0\n");
  // The second reading after the return has a predecessor again: 3000 / 3 = 1000.
  Counters(5, kQuery + 12 * kSecond, 13000, 0);
  PassAt(12);
  EXPECT_EQ(LastUpdate("DISK_vd_7"), " R W RT WT RL WL\n\n1700000012: 1000 0 0 0 0 0\n");
}

TEST_F(MonitorTest, ADiskThatCannotBeQueriedGivesZerosAndIsLogged) {
  drives_->Set({{8, {8, "PhysicalDrive9"}}});
  // The first pass only creates the file; its zeros fall in the creation second, so a second pass
  // is needed to see a row.
  PassAt(3);
  PassAt(6);
  EXPECT_EQ(LastUpdate("DISK_vd_8"), " R W RT WT RL WL\n\n1700000006: 0 0 0 0 0 0\n");
  EXPECT_NE(log_.Text().find("[Monitor] PhysicalDrive9 failed to get disks performance: "),
            std::string::npos);
}

// All steps run on one monitor, so each "previous" is the result of the step before it and the
// order of the table matters.
TEST_F(MonitorTest, CPUSharesAndTheOutOfRangeRule) {
  struct Step {
    const char* what;
    host::CpuUtilization in;
    bool fails;
    double user, sys, idle;
  };
  const double nan = std::nan("");
  // The figures add up to 100 except in the zero and NaN cases and the failed reading. That way
  // 150 and -50 are rejected as shares although their total is valid.
  const Step steps[] = {
      {"shares of the total", {20, 30, 50, 0, 0}, false, 20, 30, 50},
      {"iowait and softirq count in the total", {10, 10, 60, 10, 10}, false, 10, 10, 60},
      {"a zero total keeps the previous", {0, 0, 0, 0, 0}, false, 10, 10, 60},
      {"a share above 100 keeps the previous", {150, -50, 0, 0, 0}, false, 10, 10, 60},
      {"a later share out of range keeps all", {50, -10, 60, 0, 0}, false, 10, 10, 60},
      {"no number keeps the previous", {nan, 10, 10, 0, 0}, false, 10, 10, 60},
      {"a failed reading skips the sample", {1, 1, 1, 0, 0}, true, 10, 10, 60},
      {"back in range", {25, 25, 50, 0, 0}, false, 25, 25, 50},
  };
  int at = 0;
  uint64_t last_update = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    cpu_ = {s.in, s.fails ? common::NewError("cpu reading failed") : common::Error()};
    at += 3;
    PassAt(at);
    CPUInfo cpu = monitor_->GetCurrentCPU();
    EXPECT_EQ(cpu.User, s.user);
    EXPECT_EQ(cpu.System, s.sys);
    EXPECT_EQ(cpu.Idle, s.idle);
    // A rejected sample still moves the time and adds a row that repeats the old shares; a failed
    // reading does neither, so both stay at the pass before.
    if (!s.fails) last_update = 1700000000 + at;
    EXPECT_EQ(cpu.UpdateAt, last_update);
    EXPECT_EQ(LastUpdate("CPU"), " USER SYS IDLE\n\n" + std::to_string(last_update) + ": " +
                                     rrd::DoubleText(s.user) + " " + rrd::DoubleText(s.sys) + " " +
                                     rrd::DoubleText(s.idle) + "\n");
  }
  EXPECT_NE(log_.Text().find("[ERROR] tolvamgr"), std::string::npos);
  EXPECT_NE(log_.Text().find("cpu reading failed"), std::string::npos);
}

TEST_F(MonitorTest, MemoryCountsCachedAsFreeInTheSnapshotOnly) {
  const uint64_t G = uint64_t{1} << 30;
  // In order: total, free, used, then two figures the monitor does not use, buffers and cached.
  // Free in the snapshot is 2 + 4 = 6 GiB.
  mem_ = {{16 * G, 2 * G, 10 * G, 62.5, 6 * G, 1 * G, 4 * G}, {}};
  PassAt(3);
  MemInfo mem = monitor_->GetCurrentMemory();
  EXPECT_EQ(mem.Used, 10 * G);
  EXPECT_EQ(mem.Free, 6 * G);
  EXPECT_EQ(mem.Total, 16 * G);
  EXPECT_EQ(mem.UpdateAt, 1700000003u);
  // The file keeps 2 GiB free and 4 GiB cached in separate columns.
  EXPECT_EQ(
      LastUpdate("MEM"),
      " USED FREE CACHE BUFFER\n\n1700000003: 10737418240 2147483648 4294967296 1073741824\n");
  EXPECT_TRUE(monitor_->GetCurrentGPUInfo().empty());
}

// Host utilities that report two GPUs' sensors, one without uuid and serial.
class SensorHost : public host::WindowsUtilities {
 public:
  std::vector<host::GPUSensorInfo> GetGPUsSensorInfo() override {
    // The second GPU has no uuid or serial, which must become empty strings and not drop the
    // entry.
    return {{"GPU-1", "S1", true, 40, true, 65}, {std::nullopt, std::nullopt, false, 0, true, 70}};
  }
};

TEST_F(MonitorTest, TheGPUSnapshotIsReplacedEachPass) {
  host::SetHostUtils(std::make_shared<SensorHost>());
  PassAt(3);
  // The utilities are global, so they are taken back before the first assertion that could leave
  // the test early.
  host::SetHostUtils(nullptr);
  std::vector<SensorInfo> sensors = monitor_->GetCurrentGPUInfo();
  ASSERT_EQ(sensors.size(), 2u);
  EXPECT_EQ(sensors[0].GpuUuid, "GPU-1");
  EXPECT_EQ(sensors[0].Serial, "S1");
  EXPECT_EQ(sensors[0].FanSpeed, 40);
  EXPECT_EQ(sensors[0].Temperature, 65);
  EXPECT_EQ(sensors[1].GpuUuid, "");
  EXPECT_EQ(sensors[1].Serial, "");
  EXPECT_FALSE(sensors[1].FanSupport);
  EXPECT_EQ(sensors[1].Temperature, 70);
  // With no utilities set, this pass must clear the two sensors and not keep the last known ones.
  PassAt(6);
  EXPECT_TRUE(monitor_->GetCurrentGPUInfo().empty());
}

TEST_F(MonitorTest, RemovedFilesAndAFailedListingAreLoggedAndTriedAgain) {
  // Removes the folder itself, so the CPU append has to make the folder again before its file; the
  // memory append then finds it in place.
  fs::remove_all(rrd::testing::HostPath(machine_, rrd::Folder()));
  PassAt(3);
  EXPECT_NE(log_.Text().find("[RRD] RRD CPU file is not existed"), std::string::npos);
  ASSERT_TRUE(Exists("CPU"));
  ASSERT_TRUE(Exists("MEM"));
  // The values of the pass at 3 s were spent on finding the files gone; these are the first rows
  // in the new ones.
  PassAt(6);
  EXPECT_EQ(LastUpdate("CPU"), " USER SYS IDLE\n\n1700000006: 20 30 50\n");

  drives_->Set({{3, {3, "PhysicalDrive5"}}});
  // Fails a single directory search, so the pass at 9 s cannot list the drive files and leaves
  // them alone, while the one at 12 s succeeds.
  sim::Fault fault;
  fault.api = "FindFirstFileW";
  fault.error = ERROR_ACCESS_DENIED;
  fault.count = 1;
  machine_.machine().AddFault(fault);
  PassAt(9);
  EXPECT_NE(log_.Text().find("[Monitor] glob rrd dir failed"), std::string::npos);
  EXPECT_FALSE(Exists("DISK_vd_3"));
  PassAt(12);
  EXPECT_TRUE(Exists("DISK_vd_3"));
}

// The only test that goes through Run, with the monitor on its own thread and memory read by the
// default source.
TEST_F(MonitorTest, TheRunSamplesAtEachTickIntoFilesOnTheSimulatedDrive) {
  // The machine's own processor times and memory.
  MonitorSources sources = DefaultSources();
  // The function passed in takes a duration and does nothing, so the reading spends no time in it.
  sources.cpu = [] { return host::GetCPUUtilization([](steady_clock::duration) {}); };
  sources.now = [this] { return now_.load(); };
  sources.ticks = [this] { return std::make_unique<ManualTicks>(ticks_); };
  auto monitor = std::make_shared<SystemMonitor>(status_, drives_, sources);
  auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
  std::thread run([&, c = ctx] { monitor->Run(c); });
  for (int k = 1; k <= 2; ++k) {
    // Set before the tick is handed out, so the sample it allows is stamped with this time.
    now_ = kClockStart + seconds(3 * k);
    std::unique_lock<std::mutex> lock(ticks_->mu);
    ticks_->pending = 1;
    // The run asks for the next tick once this tick's sample is done.
    ticks_->cv.wait(lock, [&] { return ticks_->calls == k + 1; });
  }
  // The wait above proves that the second sample is finished, so its time is already in the
  // snapshot.
  EXPECT_EQ(monitor->GetCurrentMemory().UpdateAt, 1700000006u);
  // The run is then waiting in Next, which sees the cancelled context and answers false; the join
  // makes sure the shutdown line is logged before the text is read.
  cancel();
  run.join();
  EXPECT_EQ(monitor->Name(), "SystemMonitor");
  EXPECT_GT(monitor->GetCurrentMemory().Total, 0u);
  EXPECT_NE(LastUpdate("CPU").find("\n1700000006: "), std::string::npos) << LastUpdate("CPU");
  EXPECT_NE(LastUpdate("MEM").find("\n1700000006: "), std::string::npos) << LastUpdate("MEM");
  std::string text = log_.Text();
  size_t start = text.find("[SystemMonitor] Initializing thread");
  ASSERT_NE(start, std::string::npos);
  // Searched from the start line onwards, so the shutdown message must come after it.
  EXPECT_NE(text.find("[SystemMonitor] Shutdown succeessfully", start), std::string::npos);
}

}  // namespace
}  // namespace tolvamgr::mon
