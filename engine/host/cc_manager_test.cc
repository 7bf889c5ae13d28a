// The consistency-check scheduler over drive groups of fake drives on the
// simulated machine, with the time injected: when scheduled checks start and
// when the next one is due (in UTC and in a zone with daylight saving time),
// how a task moves from group to group, and how the GPU's check events are
// decoded into the engine's events.

#include "engine/host/cc_manager.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpu/ipc_page.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/drive_group_geometry.h"
#include "engine/raid/physical_drive.h"
#include "engine/raid/platform_virtual_drive_os.h"
#include "engine/raid/test_fake_drives.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using Keys = std::map<std::string, std::string>;

// Byte offsets into the IPC page that the tests write directly: two 64-bit words, then a 16-bit
// group id at 2760 and a one-byte flag right behind it at 2762. They are plain numbers here, so a
// change of the page layout has to be carried over by hand.
constexpr size_t kProgressCurrent = 2744;
constexpr size_t kProgressEnd = 2752;
constexpr size_t kProgressGroup = 2760;
constexpr size_t kEventsWaiting = 2762;

struct Event {
  uint64_t code;
  Keys keys;
};

// Keeps the events in the order they arrive, because the tests compare whole code sequences and
// the key map of single events.
class RecordingReporter : public DriveReporter {
 public:
  void record_event(uint64_t code, const Keys& keys) override { events.push_back({code, keys}); }
  void mark_pd_changed() override {}
  std::vector<uint64_t> Codes() const {
    std::vector<uint64_t> codes;
    for (const Event& e : events) codes.push_back(e.code);
    return codes;
  }
  std::vector<Event> events;
};

// The GPU's event list as the test fills it.
class ListedEvents : public CheckEventSource {
 public:
  int fetch_event_list(uint32_t* count, const uint64_t** events) override {
    // An empty list fails without touching the outputs. A test gets a failed fetch this way: the
    // waiting flag is up but no entries are listed.
    if (entries.empty()) return -5;
    *count = static_cast<uint32_t>(entries.size());
    *events = entries.data();
    return 0;
  }
  // As the GPU's list: what was consumed may be overwritten at once.
  int clear_event_list(uint32_t count) override {
    cleared.push_back(count);
    // clear() alone can leave the old values in the vector's storage. Zeroing first means that a
    // manager still reading through the fetched pointer after the clear is likely to see zeros,
    // and the comparisons of codes and keys then fail.
    std::fill(entries.begin(), entries.end(), 0);
    entries.clear();
    return 0;
  }
  std::vector<uint64_t> entries;
  std::vector<uint32_t> cleared;
};

// Sets the zone for one test and puts the previous one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer getenv returned. had_ tells an
    // unset TZ from an empty one, so that the destructor can unset it again.
    if (old != nullptr) previous_ = old, had_ = true;
    setenv("TZ", zone, 1);
    // The C library takes up the new TZ here; localtime_r is not required to look at the variable
    // by itself.
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string previous_;
  bool had_ = false;
};

// Seconds of a local wall-clock time in the current zone.
int64_t Local(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // -1 lets mktime decide whether summer time applies on that date. With 0, noon on a July day in
  // Berlin would be taken as winter time and come out an hour late, at 11:00 UTC instead of 10:00.
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

// The simulated machine and its kernel channel are shared by the suite, while the page, clock,
// groups, record and manager are new for each test. The manager points into record_, which is
// declared before it and so is destroyed after it.
class CCManagerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { nvme_drive_test::OpenSuiteMachine("ccmgr-", &folder_, &channel_); }
  static void TearDownTestSuite() { nvme_drive_test::CloseSuiteMachine(folder_, &channel_); }

  void SetUp() override {
    drive_context_.kernel_channel = channel_;
    drive_context_.ipc_page = page_.data();
    drive_context_.reporter = drive_reporter_;
    drive_context_.clock = &clock_;
    group_context_.kernel_channel = channel_;
    group_context_.ipc_page = page_.data();
    group_context_.reporter = drive_reporter_;
    group_context_.os = std::make_shared<PlatformVirtualDriveOs>();
    group_context_.clock = &clock_;
    // The page starts zeroed, which would read as progress for group 0, an id some tests use. -1
    // matches no group.
    ipc::Store<int16_t>(page_.data(), kProgressGroup, -1);
  }
  void TearDown() override {
    for (auto& [id, group] : groups_) {
      // The virtual drives are stopped before the group they belong to.
      for (auto& [vd_id, vd] : group->virtual_drives()) vd.stop();
      group->stop();
    }
  }

  CCManager& Manager() {
    // Built on first use, so that a test can fill record_ beforehand. Resetting manager_ and
    // calling this again acts as a restart over the same record.
    if (!manager_) manager_ = std::make_unique<CCManager>(&record_, nullptr, reporter_, &clock_);
    return *manager_;
  }

  // A started group `dg` of `count` fake drives.
  TolvaDriveGroup& AddGroup(int32_t dg, int32_t mode, int count, uint64_t blocks = 3000) {
    std::vector<TolvaDriveGroup::Drive> members =
        MakeFakeDrives(drive_context_, count, dg, next_pd_);
    // Moves the drive ids on, so that the next group gets drives of its own.
    next_pd_ += count;
    auto group = TolvaDriveGroup::create(group_context_, dg, mode, blocks, members, 0, 500 + dg,
                                         kNoSyncPosition, 0, tvapi::RBS_HIGH);
    EXPECT_TRUE(group);
    EXPECT_EQ(group->start(), 0);
    // Checks need an optimal group. EXPECT is used because the ASSERT macros return without a
    // value, which a function returning a reference cannot do.
    EXPECT_EQ(group->state(), tvapi::DGS_OPTIMAL);
    groups_[dg] = group;
    return *group;
  }

  // Places the new virtual drive at the group's first unused block, so drives follow one another
  // in the order they are added: two of 100 blocks cover 0..99 and 100..199. The caller checks the
  // returned pointer for null.
  TolvaVirtualDrive* AddVd(TolvaDriveGroup& g, int32_t vd_id, uint64_t blocks) {
    tvapi::VirtualDriveConfig c;
    c.set_dg_id(g.dg_id());
    c.set_vd_id(vd_id);
    c.set_block_offset(g.used_block_num());
    c.set_block_num(blocks);
    c.set_serial(g.make_vd_identity(vd_id, blocks));
    c.set_nqn(std::string(kVirtualDriveNqnPrefix) + "SERCC01" + c.serial());
    c.set_model("TOLVA Virtual Disk");
    c.set_fw_rev("1.0");
    return g.create_vd(c);
  }

  // The kernels report progress of the check on `dg`.
  void Progress(int16_t dg, uint64_t current, uint64_t end) {
    ipc::Store<uint64_t>(page_.data(), kProgressCurrent, current);
    ipc::Store<uint64_t>(page_.data(), kProgressEnd, end);
    ipc::Store<int16_t>(page_.data(), kProgressGroup, dg);
  }
  void Report(int16_t dg, std::vector<uint64_t> entries) {
    // The progress names the group the events belong to. 8 of 1000 stays short of the end, so a
    // Tick that returns true does so because of the events and not because the check completed.
    Progress(dg, 8, 1000);
    gpu_.entries = std::move(entries);
    ipc::Store<uint8_t>(page_.data(), kEventsWaiting, 1);
  }
  bool Tick() { return Manager().Tick(groups_, page_.data(), &gpu_); }

  inline static fs::path folder_;
  inline static KernelChannel channel_;
  std::array<uint8_t, ipc::kPageSize> page_{};
  // Tests that leave the clock alone expect this very value as the start and end time of a task.
  ManualClock clock_{1'800'000'000};
  // Drives and groups report to a recorder of their own, so that their events do not mix with the
  // manager's in reporter_, whose sequences are compared exactly.
  std::shared_ptr<RecordingReporter> drive_reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  DriveContext drive_context_;
  DriveGroupContext group_context_;
  CCManager::GroupMap groups_;
  int next_pd_ = 0;
  tvapi::CCConfig record_;
  std::unique_ptr<CCManager> manager_;
  ListedEvents gpu_;
};

TEST_F(CCManagerTest, ConstructionTakesTheStoredSettingAndReplacesPolicyNone) {
  record_.set_schedule_mode(tvapi::CCS_WEEKLY);
  record_.set_base_epoch(1234);
  record_.set_policy(tvapi::CCP_NONE);
  record_.add_excluded_dgs(3);
  record_.add_excluded_dgs(1);
  record_.mutable_cur_task()->set_running(true);
  EXPECT_EQ(Manager().policy(), tvapi::CCP_STOP_ON_ERROR);
  // The replacement must reach the record too, or the saved configuration would go on holding
  // CCP_NONE.
  EXPECT_EQ(record_.policy(), tvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(Manager().schedule_mode(), tvapi::CCS_WEEKLY);
  EXPECT_EQ(Manager().base_epoch(), 1234);
  EXPECT_EQ(Manager().excluded_dgs(), (std::set<uint32_t>{1, 3}));
  EXPECT_TRUE(Manager().current_task().running());

  // The new list replaces the old one, so 1 and 3 are gone, and the record holds it in the
  // ascending order of the set.
  Manager().SetExcludedDGs({7, 2, 5});
  EXPECT_EQ(std::vector<uint32_t>(record_.excluded_dgs().begin(), record_.excluded_dgs().end()),
            (std::vector<uint32_t>{2, 5, 7}));
}

// Next starts in whole local minutes, under UTC and under a zone that
// changes to summer time.
TEST_F(CCManagerTest, NextScheduleEpochFollowsTheLocalCalendar) {
  // The mode decides which parts of the base count. For an hourly check it is the minute: with
  // base 07:15, the next start after 10:05:00 is 10:15, after 10:15:30 it is 11:15, and after
  // 23:40 it is 00:15 on the following day.
  struct Case {
    int32_t mode;
    int base[5];  // y, m, d, h, min
    int now[6];   // y, m, d, h, min, s
    int next[5];
  };
  // 2026-12-02 is a Wednesday; 2026-01-31 has no April or February twin.
  const Case cases[] = {
      {tvapi::CCS_HOURLY, {2026, 3, 2, 7, 15}, {2026, 3, 10, 10, 5, 0}, {2026, 3, 10, 10, 15}},
      {tvapi::CCS_HOURLY, {2026, 3, 2, 7, 15}, {2026, 3, 10, 10, 15, 30}, {2026, 3, 10, 11, 15}},
      {tvapi::CCS_HOURLY, {2026, 3, 2, 7, 15}, {2026, 3, 10, 23, 40, 0}, {2026, 3, 11, 0, 15}},
      {tvapi::CCS_DAILY, {2026, 3, 2, 2, 30}, {2026, 3, 10, 1, 0, 0}, {2026, 3, 10, 2, 30}},
      {tvapi::CCS_DAILY, {2026, 3, 2, 2, 30}, {2026, 3, 10, 2, 10, 0}, {2026, 3, 10, 2, 30}},
      {tvapi::CCS_DAILY, {2026, 3, 2, 2, 30}, {2026, 3, 10, 2, 30, 20}, {2026, 3, 11, 2, 30}},
      {tvapi::CCS_DAILY, {2026, 3, 2, 2, 30}, {2026, 12, 31, 9, 0, 0}, {2027, 1, 1, 2, 30}},
      {tvapi::CCS_WEEKLY, {2026, 12, 2, 3, 0}, {2026, 12, 11, 10, 0, 0}, {2026, 12, 16, 3, 0}},
      {tvapi::CCS_WEEKLY, {2026, 12, 2, 3, 0}, {2026, 12, 14, 10, 0, 0}, {2026, 12, 16, 3, 0}},
      {tvapi::CCS_WEEKLY, {2026, 12, 2, 3, 0}, {2026, 12, 16, 2, 0, 0}, {2026, 12, 16, 3, 0}},
      {tvapi::CCS_WEEKLY, {2026, 12, 2, 3, 0}, {2026, 12, 16, 4, 0, 0}, {2026, 12, 23, 3, 0}},
      {tvapi::CCS_MONTHLY, {2026, 1, 31, 4, 0}, {2026, 4, 15, 9, 0, 0}, {2026, 5, 31, 4, 0}},
      {tvapi::CCS_MONTHLY, {2026, 1, 31, 4, 0}, {2026, 1, 31, 5, 0, 0}, {2026, 3, 31, 4, 0}},
      {tvapi::CCS_MONTHLY, {2026, 1, 31, 4, 0}, {2026, 12, 31, 5, 0, 0}, {2027, 1, 31, 4, 0}},
      {tvapi::CCS_MONTHLY, {2026, 1, 10, 4, 0}, {2026, 2, 10, 3, 59, 0}, {2026, 2, 10, 4, 0}},
  };
  // Inputs and expected times are converted in the same zone, so one table serves both. In Berlin
  // the monthly row from January 31 to March 31 crosses into summer time and must still give 04:00
  // local time.
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ZoneScope scope(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " mode " + std::to_string(c.mode) + " now " +
                   std::to_string(c.now[1]) + "-" + std::to_string(c.now[2]) + " " +
                   std::to_string(c.now[3]) + ":" + std::to_string(c.now[4]));
      CCManager manager(&record_, nullptr, reporter_, &clock_);
      manager.SetScheduleMode(c.mode, Local(c.base[0], c.base[1], c.base[2], c.base[3], c.base[4]));
      clock_.SetWallSeconds(Local(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4], c.now[5]));
      EXPECT_EQ(manager.NextScheduleEpoch(),
                Local(c.next[0], c.next[1], c.next[2], c.next[3], c.next[4]));
    }
  }

  // Across the change to summer time a daily 01:30 is 23 hours after the
  // previous one.
  ZoneScope berlin("Europe/Berlin");
  Manager().SetScheduleMode(tvapi::CCS_DAILY, 1773966600);  // 2026-03-20 01:30 CET
  clock_.SetWallSeconds(1774785600);                        // 2026-03-29 12:00 UTC
  // 1774827000 - 1774744200 is 82800 seconds, or 23 hours. Adding a fixed 86400 to the previous
  // start would give 02:30 local time instead.
  EXPECT_EQ(Manager().NextScheduleEpoch(), 1774827000);     // 2026-03-30 01:30 CEST
  // One hour before that day's start the clock reads 00:30 CET, so the start is still to come on
  // the same day.
  clock_.SetWallSeconds(1774744200 - 3600);
  EXPECT_EQ(Manager().NextScheduleEpoch(), 1774744200);  // 2026-03-29 01:30 CET

  // Nothing scheduled, a base ahead, an unknown mode.
  const int64_t now = clock_.WallMillis() / 1000;
  Manager().SetScheduleMode(tvapi::CCS_OFF, 0);
  EXPECT_EQ(Manager().NextScheduleEpoch(), 0);
  // A continuous check has no appointed time, so it answers 0 just as the switched-off mode does.
  Manager().SetScheduleMode(tvapi::CCS_CONTINUOUSLY, 0);
  EXPECT_EQ(Manager().NextScheduleEpoch(), 0);
  // A base in the future is itself the next start. 5000 seconds are 83 minutes and 20 seconds, so
  // this also shows that the base is not cut to a whole minute.
  Manager().SetScheduleMode(tvapi::CCS_DAILY, now + 5000);
  EXPECT_EQ(Manager().NextScheduleEpoch(), now + 5000);
  Manager().SetScheduleMode(9, 0);
  EXPECT_EQ(Manager().NextScheduleEpoch(), -1);
}

// Each row makes one Tick at a given time. The seconds do not matter, but the minute must match:
// an hourly check starts at 17:30:59 and not at 17:31:00. Weekly also needs the base's weekday,
// which December 9 shares and December 10 does not, and monthly its day of the month.
TEST_F(CCManagerTest, ScheduledChecksStartOncePerMatchingMinute) {
  ZoneScope scope("Europe/Berlin");
  AddGroup(1, tvapi::DGM_RAID1, 2);
  struct Case {
    int32_t mode;
    int now[6];
    bool starts;
  };
  // Base: Wednesday 2026-12-02 02:30 local.
  const Case cases[] = {
      {tvapi::CCS_OFF, {2026, 12, 9, 2, 30, 0}, false},
      {tvapi::CCS_CONTINUOUSLY, {2026, 12, 9, 17, 11, 0}, true},
      {tvapi::CCS_HOURLY, {2026, 12, 9, 17, 30, 59}, true},
      {tvapi::CCS_HOURLY, {2026, 12, 9, 17, 31, 0}, false},
      {tvapi::CCS_DAILY, {2026, 12, 10, 2, 30, 10}, true},
      {tvapi::CCS_DAILY, {2026, 12, 10, 3, 30, 10}, false},
      {tvapi::CCS_WEEKLY, {2026, 12, 9, 2, 30, 0}, true},
      {tvapi::CCS_WEEKLY, {2026, 12, 10, 2, 30, 0}, false},
      {tvapi::CCS_MONTHLY, {2027, 1, 2, 2, 30, 0}, true},
      {tvapi::CCS_MONTHLY, {2026, 12, 9, 2, 30, 0}, false},
      {tvapi::CCS_DAILY, {2026, 12, 1, 2, 30, 0}, false},  // before the base
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " day " + std::to_string(c.now[2]));
    // A task started by the previous row is still in the record. Without clearing it, the new
    // manager would take that task up as running and Tick would follow it instead of starting one.
    record_.Clear();
    manager_.reset();
    Manager().SetScheduleMode(c.mode, Local(2026, 12, 2, 2, 30));
    clock_.SetWallSeconds(Local(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4], c.now[5]));
    EXPECT_EQ(Tick(), c.starts);
    EXPECT_EQ(Manager().current_task().running(), c.starts);
  }

  // A daily check at 02:30 that ends within its minute is not begun again
  // in it; the next day it is.
  reporter_->events.clear();
  // The last row started nothing, so the manager kept from the loop is idle here.
  clock_.SetWallSeconds(Local(2026, 12, 20, 2, 30, 1));
  Manager().SetScheduleMode(tvapi::CCS_DAILY, Local(2026, 12, 2, 2, 30));
  ASSERT_TRUE(Tick());
  EXPECT_EQ(record_.cur_task().sub_tasks_size(), 1);
  // A current position equal to the end is how the kernels' progress shows a finished check.
  Progress(1, groups_[1]->member_sectors(), groups_[1]->member_sectors());
  ASSERT_TRUE(Tick());  // completed
  EXPECT_FALSE(Manager().current_task().running());
  // Seconds 2, 9 and so on to 58 all lie in the minute that already had its check, so a matching
  // minute alone must not be enough for a start.
  for (int second = 2; second < 60; second += 7) {
    clock_.SetWallSeconds(Local(2026, 12, 20, 2, 30, second));
    EXPECT_FALSE(Tick()) << second;
  }
  clock_.SetWallSeconds(Local(2026, 12, 21, 2, 30, 0));
  EXPECT_TRUE(Tick());
  // Start, completion and the next day's start; the ticks in between added nothing.
  EXPECT_EQ(reporter_->Codes(), (std::vector<uint64_t>{20027, 20030, 20027}));
}

TEST_F(CCManagerTest, TasksSkipMirrorlessAndExcludedGroupsUnlessNamed) {
  AddGroup(0, tvapi::DGM_RAID0, 2);
  AddGroup(1, tvapi::DGM_RAID1, 2);
  AddGroup(2, tvapi::DGM_RAID5, 3);
  Manager().SetExcludedDGs({1});
  Manager().SetScheduleMode(tvapi::CCS_CONTINUOUSLY, 0);
  {
    // The capture lasts for this block, so the messages looked for come from this one Tick.
    CapturedLog log;
    ASSERT_TRUE(Tick());
    auto debug = log.At(spdlog::level::debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "DG0: CC cannot run on RAID0"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "DG1: excluded from CC"), debug.end());
  }
  ASSERT_EQ(record_.cur_task().sub_tasks_size(), 1);
  const tvapi::CCSubTask& sub = record_.cur_task().sub_tasks(0);
  EXPECT_EQ(sub.dg_id(), 2u);
  EXPECT_EQ(sub.end_pos(), groups_[2]->member_sectors());
  EXPECT_EQ(sub.started_epoch(), 1'800'000'000);
  EXPECT_EQ(record_.cur_task().policy(), tvapi::CCP_STOP_ON_ERROR);

  // A manual start does not replace a running task, even one the schedule began.
  EXPECT_EQ(Manager().StartManualTask({}, 0, groups_), -16);
  ASSERT_EQ(Manager().StopCurrentTask(), 0);
  EXPECT_EQ(Manager().StopCurrentTask(), -2);
  // A named group is checked even when excluded; policy 0 is the manager's.
  ASSERT_EQ(Manager().StartManualTask({1}, 0, groups_), 0);
  EXPECT_EQ(record_.cur_task().sub_tasks(0).dg_id(), 1u);
  EXPECT_EQ(record_.cur_task().policy(), tvapi::CCP_STOP_ON_ERROR);
  ASSERT_EQ(Manager().StopCurrentTask(), 0);
  // Group 0 is RAID0 and group 3 does not exist, so no sub-task can be built and the manager stays
  // idle.
  EXPECT_EQ(Manager().StartManualTask({0, 3}, tvapi::CCP_AUTO_FIX, groups_), -2);
  EXPECT_FALSE(record_.cur_task().running());
  // With no groups named the exclusion of group 1 applies again, which leaves group 2 as the one
  // to check.
  ASSERT_EQ(Manager().StartManualTask({}, tvapi::CCP_AUTO_FIX, groups_), 0);
  EXPECT_EQ(record_.cur_task().policy(), tvapi::CCP_AUTO_FIX);
  uint8_t policy = 0;
  // Set to 1 so that the 0 expected below proves the position was written.
  uint64_t position = 1;
  EXPECT_TRUE(Manager().RunningCheck(2, &policy, &position));
  EXPECT_EQ(policy, tvapi::CCP_AUTO_FIX);
  EXPECT_EQ(position, 0u);
  EXPECT_FALSE(Manager().RunningCheck(1, &policy, &position));
}

// A task walks its groups: progress, completion, a group gone, a group no
// longer optimal; a stop aborts only the sub-task that runs.
TEST_F(CCManagerTest, TaskMovesFromGroupToGroup) {
  AddGroup(0, tvapi::DGM_RAID1, 2);
  AddGroup(1, tvapi::DGM_RAID5, 3);
  AddGroup(2, tvapi::DGM_RAID1, 2);
  AddGroup(3, tvapi::DGM_RAID1, 2);
  // The mark is set beforehand so that the clean completion of group 0 can be seen to remove it.
  Manager().SetCCError(0);
  ASSERT_EQ(Manager().StartManualTask({}, 0, groups_), 0);
  const uint64_t end = groups_[0]->member_sectors();

  EXPECT_FALSE(Tick());  // no progress reported yet
  Progress(0, 800, end);
  EXPECT_FALSE(Tick());
  EXPECT_EQ(Manager().current_task().sub_tasks(0).cur_pos(), 800u);
  EXPECT_EQ(record_.cur_task().sub_tasks(0).cur_pos(), 0u);  // written at changes only
  // Reaching the end completes group 0 and starts group 1 in the same Tick.
  Progress(0, end, end);
  EXPECT_TRUE(Tick());
  EXPECT_FALSE(Manager().HasCCError(0));
  EXPECT_EQ(record_.cur_task().cur_idx(), 1);

  // Group 1 loses a member: its sub-task ends, group 2's begins.
  groups_[1]->members()[0]->set_marker(tvapi::PDM_OFFLINE);
  groups_[1]->update_ipc_dg();
  ASSERT_EQ(groups_[1]->state(), tvapi::DGS_DEGRADED);
  reporter_->events.clear();
  // The page still holds group 0's finished progress. Group 1's sub-task must end because of its
  // group's state, not because of those stale numbers.
  EXPECT_TRUE(Tick());
  ASSERT_EQ(reporter_->Codes(), (std::vector<uint64_t>{20014, 20027}));
  EXPECT_EQ(reporter_->events[0].keys, (Keys{{"dg_id", "1"}, {"dg_st", "degraded"}}));
  EXPECT_TRUE(record_.cur_task().sub_tasks(1).aborted());
  EXPECT_EQ(record_.cur_task().cur_idx(), 2);

  // A stop while group 2 runs: one 20011, no sub-task kept.
  reporter_->events.clear();
  // Group 3 was still waiting its turn and gets no event of its own.
  ASSERT_EQ(Manager().StopCurrentTask(), 0);
  EXPECT_EQ(reporter_->Codes(), (std::vector<uint64_t>{20011}));
  EXPECT_EQ(reporter_->events[0].keys, (Keys{{"dg_id", "2"}}));
  EXPECT_EQ(record_.cur_task().sub_tasks_size(), 0);
  EXPECT_FALSE(record_.cur_task().running());
  EXPECT_EQ(record_.cur_task().end_epoch(), 1'800'000'000);

  // A group deleted under its running sub-task.
  ASSERT_EQ(Manager().StartManualTask({2, 3}, 0, groups_), 0);
  // Keeps the group alive while it is missing from the map; it is put back at the end so that
  // TearDown stops it.
  auto gone = groups_[2];
  groups_.erase(2);
  reporter_->events.clear();
  EXPECT_TRUE(Tick());
  EXPECT_EQ(reporter_->Codes(), (std::vector<uint64_t>{20012, 20027}));
  groups_[2] = gone;
}

TEST_F(CCManagerTest, CheckEventsBecomeGroupAndDriveEvents) {
  TolvaDriveGroup& raid5 = AddGroup(1, tvapi::DGM_RAID5, 5);  // 4 data drives a row
  ASSERT_TRUE(AddVd(raid5, 0, 400));                          // blocks 0..399
  TolvaDriveGroup& raid1 = AddGroup(2, tvapi::DGM_RAID1, 2);
  ASSERT_TRUE(AddVd(raid1, 0, 100));
  ASSERT_TRUE(AddVd(raid1, 1, 100));  // blocks 100..199
  constexpr uint64_t kFound = uint64_t{1} << 56, kFixed = uint64_t{2} << 56;
  struct Case {
    int16_t dg;
    uint64_t entry;
    uint64_t code;
    Keys keys;
  };
  // A parity row covers as many blocks as it has data drives: with 4 of them, row 10 is blocks 40
  // to 43, inside virtual drive 0, and row 500 is 2000 to 2003, outside it. A mirror's place is
  // the block itself, so 150 is block 50 of the drive that begins at 100. Places outside every
  // virtual drive give the 2xxxx codes without vd keys.
  const Case cases[] = {
      {1,
       kFixed | 10,
       30006,
       {{"dg_id", "1"}, {"dg_offset", "40~43"}, {"vd_id", "0"}, {"vd_offset", "40~43"}}},
      {1, kFixed | 500, 20028, {{"dg_id", "1"}, {"dg_offset", "2000~2003"}}},
      {2,
       kFixed | 9,
       30006,
       {{"dg_id", "2"}, {"dg_offset", "9"}, {"vd_id", "0"}, {"vd_offset", "9"}}},
      {2,
       kFixed | 150,
       30006,
       {{"dg_id", "2"}, {"dg_offset", "150"}, {"vd_id", "1"}, {"vd_offset", "50"}}},
      {2, 3ull << 56 | 250, 20028, {{"dg_id", "2"}, {"dg_offset", "250"}}},
      {2, kFound | 250, 20029, {{"dg_id", "2"}, {"dg_offset", "250"}}},
      {1,
       kFound | 10,
       30007,
       {{"dg_id", "1"}, {"dg_offset", "40~43"}, {"vd_id", "0"}, {"vd_offset", "40~43"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dg) + ": " + std::to_string(c.entry));
    // Clearing the record drops the previous row's task and error mark, so the count and mark
    // checked below come from this row alone.
    record_.Clear();
    manager_.reset();
    reporter_->events.clear();
    ASSERT_EQ(Manager().StartManualTask({static_cast<uint32_t>(c.dg)}, 0, groups_), 0);
    // Drops the event of the start, so that events[0] is the one decoded from the entry.
    reporter_->events.clear();
    Report(c.dg, {c.entry});
    // Kinds 2 and 3 both count as fixed. One fixed event leaves the sub-task running, so Tick
    // returns false.
    const bool found = c.entry >> 56 == 1;
    EXPECT_EQ(Tick(), found);
    ASSERT_FALSE(reporter_->events.empty());
    EXPECT_EQ(reporter_->events[0].code, c.code);
    EXPECT_EQ(reporter_->events[0].keys, c.keys);
    EXPECT_EQ(ipc::Load<uint8_t>(page_.data(), kEventsWaiting), 0);
    // The list of clears grows over the rows, hence the look at the last one.
    EXPECT_EQ(gpu_.cleared.back(), 1u);
    if (found) {
      // Stop on error: the sub-task ends and the group is marked.
      EXPECT_EQ(reporter_->Codes(), (std::vector<uint64_t>{c.code, 20021}));
      EXPECT_TRUE(Manager().HasCCError(c.dg));
      EXPECT_FALSE(record_.cur_task().running());
    } else {
      EXPECT_EQ(Manager().current_task().sub_tasks(0).nr_cc_errors(), 1u);
    }
  }
}

TEST_F(CCManagerTest, SixtyFiveInconsistenciesEndTheSubTask) {
  AddGroup(1, tvapi::DGM_RAID1, 2);
  ASSERT_EQ(Manager().StartManualTask({}, tvapi::CCP_AUTO_FIX, groups_), 0);
  reporter_->events.clear();
  std::vector<uint64_t> entries;
  // The group has no virtual drives, so blocks 1000 to 1069 each become a 20028.
  for (uint64_t i = 0; i < 70; ++i) entries.push_back(uint64_t{2} << 56 | (1000 + i));
  Report(1, entries);
  EXPECT_TRUE(Tick());
  std::vector<uint64_t> codes = reporter_->Codes();
  // The batch is recorded to its last entry before the sub-task ends: 70 events and then a single
  // 20022, with the whole batch cleared in one call.
  ASSERT_EQ(codes.size(), 71u);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 20028), 70);
  EXPECT_EQ(codes.back(), 20022u);
  // A task that ends this way keeps its sub-tasks in the record, unlike one ended by
  // StopCurrentTask.
  EXPECT_EQ(record_.cur_task().sub_tasks(0).nr_cc_errors(), 70u);
  // The group is marked although the GPU reported every one of these as fixed.
  EXPECT_TRUE(Manager().HasCCError(1));
  EXPECT_EQ(gpu_.cleared, (std::vector<uint32_t>{70}));

  // A rebuild's end clears the mark.
  Manager().ClearCCError(1);
  EXPECT_FALSE(Manager().HasCCError(1));
}

TEST_F(CCManagerTest, AFailedFetchLeavesTheEventsWaiting) {
  AddGroup(1, tvapi::DGM_RAID1, 2);
  ASSERT_EQ(Manager().StartManualTask({}, 0, groups_), 0);
  Report(1, {});
  CapturedLog log;
  EXPECT_FALSE(Tick());
  auto errors = log.At(spdlog::level::err);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "DG1: Failed to fetch event list"),
            errors.end());
  // The flag stays up, so a later Tick can try the fetch again.
  EXPECT_EQ(ipc::Load<uint8_t>(page_.data(), kEventsWaiting), 1);
  EXPECT_TRUE(gpu_.cleared.empty());
  EXPECT_EQ(Manager().current_task().sub_tasks(0).cur_pos(), 8u);  // progress still followed

  // Events for another group than the running one are not taken.
  Report(2, {uint64_t{2} << 56});
  // The list does hold an entry this time, so the refusal comes from the group id in the page, 2
  // against the running 1, and not from a failed fetch.
  EXPECT_FALSE(Manager().FetchEvents(groups_, page_.data(), &gpu_));
  EXPECT_EQ(ipc::Load<uint8_t>(page_.data(), kEventsWaiting), 1);
}

TEST_F(CCManagerTest, AStoredRunningTaskGoesOnAfterARestart) {
  AddGroup(1, tvapi::DGM_RAID1, 2);
  ASSERT_EQ(Manager().StartManualTask({}, tvapi::CCP_AUTO_FIX, groups_), 0);
  Progress(1, 640, groups_[1]->member_sectors());
  Tick();
  // Tick moved the position in the manager alone. Without this call the record would still hold
  // the position stored at the start, and the check would resume from 0 instead of 640.
  Manager().SaveCurrentTask();
  manager_.reset();
  uint8_t policy = 0;
  uint64_t position = 0;
  ASSERT_TRUE(Manager().RunningCheck(1, &policy, &position));
  EXPECT_EQ(policy, tvapi::CCP_AUTO_FIX);
  EXPECT_EQ(position, 640u);
}

}  // namespace
}  // namespace tolva
