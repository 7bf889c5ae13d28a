// Drive groups, virtual drives and hot spares on the simulated machine: fake
// drives registered with the virtual NVMe controller driver, the records the
// driver keeps, the disk a started virtual drive becomes, and the state and
// space rules as members fail. No mapping program ever runs: the process
// runner is a recording stand-in.

#include "engine/raid/drive_group.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/gpu/ipc_page.h"
#include "engine/platform/kernel_channel.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "engine/platform/service_request_test_util.h"
#include "engine/raid/drive_group_geometry.h"
#include "engine/raid/drive_group_records.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/hotspare_pool.h"
#include "engine/raid/test_fake_drives.h"
#include "engine/raid/virtual_drive_record.h"
#include "sim/machine/device_events.h"
#include "sim/machine/machine.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Holds copies of the code and keys, so a test can still read an event after the group that sent
// it is gone.
struct Event {
  uint64_t code;
  std::map<std::string, std::string> keys;
};

// Keeps events in the order they arrive, so tests can check the sequence of state changes as well
// as their presence. Drive-change marks are dropped because no test here reads them.
class RecordingReporter : public DriveReporter {
 public:
  void record_event(uint64_t code, const std::map<std::string, std::string>& keys) override {
    events.push_back({code, keys});
  }
  void mark_pd_changed() override {}
  // Both bounds are inclusive, and order and repeats are kept. Tests compare the whole list, so
  // one extra event within the range fails them, while events outside it go unnoticed.
  std::vector<uint64_t> Codes(uint64_t from, uint64_t to) const {
    std::vector<uint64_t> codes;
    for (const Event& e : events) {
      if (e.code >= from && e.code <= to) codes.push_back(e.code);
    }
    return codes;
  }
  std::vector<Event> events;
};

// The operating system of the virtual drives: disk paths from the machine's
// disks (by the identity the disk answers), and a process runner that only
// records what it was asked to run and answers as the test says.
class TestVdOs : public VirtualDriveOs {
 public:
  // Only a present disk that has a number can match. With no match the call still returns 0: a
  // path the caller already had is left alone, and an empty one becomes "N/A", so the text is the
  // only sign that no disk was found.
  int get_physical_drive_path(const std::string& nqn, std::string* path) override {
    for (const sim::Device& d : sim::Machine::Current().Devices()) {
      if (d.present && d.kind == "disk" && d.disk_number && d.properties.value("Nqn", "") == nqn) {
        *path = "\\\\.\\PHYSICALDRIVE" + std::to_string(*d.disk_number);
        return 0;
      }
    }
    if (path->empty()) *path = "N/A";
    return 0;
  }
  // The call is recorded before it is answered, so a refused one shows up in the list too. The
  // "N/A" path of a drive without a disk gets -11.
  int set_disk_readonly(const std::string& path, bool on) override {
    readonly_calls.push_back(path + (on ? " on" : " off"));
    return path == "N/A" ? -11 : 0;
  }
  // Writes nothing. The request is kept as path@offset+length, so 4096 bytes at the start of a
  // disk end in "@0+4096".
  int write_file_at(const std::string& path, uint64_t offset, uint64_t length) override {
    zeroed.push_back(path + "@" + std::to_string(offset) + "+" + std::to_string(length));
    return 0;
  }
  // The launch result and the exit code are answered separately, so a test can make either one
  // fail alone. The answers stay in force for each later call until the test changes them.
  int run_program(const std::vector<std::string>& argv, std::string* output,
                  uint32_t* exit_code) override {
    runs.push_back(argv);
    *output = answer_output;
    *exit_code = answer_exit;
    return answer_result;
  }
  bool has_mapping_program() override { return mapping_program; }
  int remove_stripe_cache_os(const std::string& name) override {
    removed.push_back(name);
    return remove_result;
  }

  bool mapping_program = false;
  int answer_result = 0;
  uint32_t answer_exit = 0;
  std::string answer_output;
  // Removal is refused until a test sets this to 0.
  int remove_result = -130;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> readonly_calls, zeroed, removed;
};

// The machine and its driver channel are shared by the whole suite, while the page, reporter,
// process runner and clock are new for each test. Groups and drives left registered with the
// driver would therefore be seen by later tests, which is why groups_ tracks what has to be
// stopped.
class DriveGroupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nvme_drive_test::OpenSuiteMachine("dgroup-", &folder_, &channel_);
  }
  static void TearDownTestSuite() { nvme_drive_test::CloseSuiteMachine(folder_, &channel_); }
  // Drives and groups get the same channel, page, reporter and clock, so a change made through a
  // drive is visible to its group. Old control requests are cleared so that LastPayload cannot
  // return one sent by an earlier test.
  void SetUp() override {
    drive_context_.kernel_channel = channel_;
    drive_context_.ipc_page = ipc_.data();
    drive_context_.reporter = reporter_;
    drive_context_.clock = &clock_;
    context_.kernel_channel = channel_;
    context_.ipc_page = ipc_.data();
    context_.reporter = reporter_;
    context_.os = os_;
    context_.clock = &clock_;
    sim::Kernel::Instance().ClearControlRequests();
  }
  // Virtual drives are stopped before the group they lie on. This also runs when an ASSERT has
  // left the test body early, because groups_ still holds the group.
  void TearDown() override {
    for (auto& g : groups_) {
      for (auto& [id, vd] : g->virtual_drives()) vd.stop();
      g->stop();
    }
  }

  // `count` fake drives that are members of group `dg` (dg -1: none).
  std::vector<TolvaDriveGroup::Drive> Drives(int count, int32_t dg = 0, int first_pd = 0) {
    return MakeFakeDrives(drive_context_, count, dg, first_pd);
  }

  // A refused group comes back null and is not tracked. The sync position passed in is
  // kNoSyncPosition, so any other position seen afterwards was set by create itself. A caller that
  // passes a named vector keeps its own copy of the member list.
  std::shared_ptr<TolvaDriveGroup> Group(int32_t dg, int32_t mode,
                                         std::vector<TolvaDriveGroup::Drive> members,
                                         uint32_t flags = 0, int32_t init = 0,
                                         uint64_t blocks = 3000) {
    auto group = TolvaDriveGroup::create(context_, dg, mode, blocks, std::move(members), flags, 7,
                                         kNoSyncPosition, init, tvapi::RBS_HIGH);
    if (group) groups_.push_back(group);
    return group;
  }

  // The offset is the group's used block count at this moment, so a configuration goes stale once
  // another drive is booked. With drives of 12 and 9 blocks booked, the next one gets offset 21.
  tvapi::VirtualDriveConfig VdConfig(TolvaDriveGroup& g, int32_t vd_id, uint64_t blocks) {
    tvapi::VirtualDriveConfig c;
    c.set_dg_id(g.dg_id());
    c.set_vd_id(vd_id);
    c.set_block_offset(g.used_block_num());
    c.set_block_num(blocks);
    c.set_serial(g.make_vd_identity(vd_id, blocks));
    // The NQN ends in the serial, so the serial has to be set first.
    c.set_nqn(std::string(kVirtualDriveNqnPrefix) + "SER0001" + c.serial());
    c.set_model("TOLVA Virtual Disk");
    c.set_fw_rev("1.0");
    return c;
  }

  // The tests read index 2 as the number of registered groups and index 3 as that of virtual
  // drives. EXPECT is used because ASSERT cannot appear in a function that returns a value.
  static std::array<uint32_t, 4> Counters() {
    std::array<uint32_t, 4> v{};
    EXPECT_EQ(ioctl_get_test_info(channel_, v.data()), 0);
    return v;
  }

  // The staging records are 288 bytes each and start at byte 1160, so group 2 is at 1160 + 576 =
  // 1736. The pointer leads into the live page: one taken early shows later updates as well.
  const uint8_t* Staging(int dg) const { return ipc_.data() + 1160 + 288 * dg; }

  // Static because the suite's set-up runs before any fixture object exists.
  static inline fs::path folder_;
  static inline KernelChannel channel_;
  alignas(8) std::array<uint8_t, 4096> ipc_{};
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<TestVdOs> os_ = std::make_shared<TestVdOs>();
  ManualClock clock_;
  DriveContext drive_context_;
  DriveGroupContext context_;
  std::vector<std::shared_ptr<TolvaDriveGroup>> groups_;
};

// Follows one group through its whole life. The steps build on each other: the group is started
// before its virtual drive, and the drive is stopped and deleted before the group.
TEST_F(DriveGroupTest, Raid5OfFourFromCreationToDeletion) {
  auto drives = Drives(4);
  auto group = Group(0, tvapi::DGM_RAID5, drives);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->state(), tvapi::DGS_OPTIMAL);
  EXPECT_EQ(group->flags(), uint32_t{tvapi::DGF_DIRTY});  // a clean start is marked dirty
  EXPECT_EQ(reporter_->Codes(20000, 20008), std::vector<uint64_t>{20005});

  // The driver keeps the 160-byte record with the member words.
  ASSERT_EQ(group->start(), 0);
  // Each word has the kernel id in the upper 16 bits and the member state in the lower 16, so an
  // online member (state 1) with id 3 gives 0x00030001. The ids are checked for range first, since
  // they go into the expected record.
  std::vector<uint32_t> words;
  for (const auto& d : drives) {
    ASSERT_TRUE(kernel_id_in_range(d->kernel_id()));
    words.push_back(static_cast<uint32_t>(d->kernel_id()) << 16 | tvapi::PDS_ONLINE);
  }
  auto expected = build_dg_create_record(0, 3000, 1, tvapi::DGM_RAID5, tvapi::DGS_OPTIMAL, words);
  EXPECT_EQ(service_request_test::LastPayload(IOCTL_DG_CREATE),
            Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(Counters()[2], 1u);

  // The staging record.
  const uint8_t* rec = Staging(0);
  // The record is read by byte offset, so these checks pin its layout: mode at 0, state at 2,
  // member count at 4, speed at 8, size at 16 and sync position at 24. Member entries of 8 bytes
  // follow from offset 32.
  EXPECT_EQ(ipc::Load<uint16_t>(rec, 0), tvapi::DGM_RAID5);
  EXPECT_EQ(ipc::Load<uint16_t>(rec, 2), tvapi::DGS_OPTIMAL);
  EXPECT_EQ(rec[4], 4);
  EXPECT_EQ(rec[8], tvapi::RBS_HIGH);
  EXPECT_EQ(ipc::Load<uint64_t>(rec, 16), 3000u);
  EXPECT_EQ(ipc::Load<uint64_t>(rec, 24), kNoSyncPosition);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rec[32 + 8 * i], drives[i]->kernel_id());
    EXPECT_EQ(rec[33 + 8 * i], tvapi::PDS_ONLINE);
    EXPECT_EQ(rec[34 + 8 * i], tvapi::PDT_FAKE);
    // The shift binds tighter than the OR, so the byte is 9 * 16 + 9 = 153, with 9 in each half.
    EXPECT_EQ(rec[35 + 8 * i], 9 << 4 | 9);
    EXPECT_EQ(ipc::Load<uint32_t>(rec, 36 + 8 * i), 1u);
  }

  // A 16384-byte virtual drive is two stripe rows of three data members.
  EXPECT_EQ(group->align_vd_size(16384), 6u);
  TolvaVirtualDrive* vd = group->create_vd(VdConfig(*group, 0, 6));
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->block_offset(), 0u);
  EXPECT_EQ(group->used_block_num(), 6u);
  EXPECT_EQ(group->free_block_num(), 2994u);

  // Started, it is registered with its 392-byte record and becomes a disk.
  std::mutex mu;
  // Subscribed before the start so that the arrival cannot be missed. The callback holds
  // references to these locals, and the mutex guards the vector it shares with the test.
  std::vector<sim::DeviceEvent> arrivals;
  int sub = sim::DeviceEvents::Instance().Subscribe([&](const sim::DeviceEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    if (e.kind == sim::DeviceEvent::Kind::kInterfaceArrival) arrivals.push_back(e);
  });
  ASSERT_EQ(vd->start(), 0);
  EXPECT_TRUE(vd->started());
  Bytes sent = service_request_test::LastPayload(IOCTL_VD_CREATE);
  ASSERT_EQ(sent.size(), 392u);
  VirtualDriveRecordFields f;
  f.block_num = 6;
  f.ready = true;
  f.transfer = vd_transfer(tvapi::DGM_RAID5, 4, 1);
  f.nqn = vd->nqn();
  f.model = vd->model();
  f.serial = vd->serial();
  f.fw_rev = "1.0";
  f.serial_number = *serial_value(vd->serial());
  f.not_raid0 = true;
  f.no_kmem_member = true;
  auto vd_record = build_vd_create_record(f);
  EXPECT_EQ(sent, Bytes(vd_record.begin(), vd_record.end()));
  EXPECT_EQ(Counters()[3], 1u);
  // Pending events are drained before the subscription ends, so the arrival is in the vector by
  // the time it is counted.
  sim::DeviceEvents::Instance().Drain();
  sim::DeviceEvents::Instance().Unsubscribe(sub);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].interface_class, "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
    // Searching backwards from position 0 can match only at the very beginning, so this is a
    // prefix test. The rest of the link is left open.
    EXPECT_EQ(arrivals[0].symbolic_link.rfind("\\\\?\\scsi#disk&ven_tolva", 0), 0u)
        << arrivals[0].symbolic_link;
  }
  std::string path = vd->get_disk_path();
  EXPECT_EQ(path.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << path;
  vd->refresh_disk_path();
  EXPECT_EQ(vd->dev_path(), path);

  // A member offline: degraded, with its event.
  EXPECT_EQ(drives[1]->set_marker(tvapi::PDM_OFFLINE), 3);
  group->update_ipc_dg();
  EXPECT_EQ(group->state(), tvapi::DGS_DEGRADED);
  ASSERT_EQ(reporter_->Codes(20000, 20008), (std::vector<uint64_t>{20005, 20002}));
  // The event code tells the new state, and the key st_old names the one before it.
  EXPECT_EQ(reporter_->events.back().keys,
            (std::map<std::string, std::string>{{"dg_id", "0"}, {"st_old", "optimal"}}));
  EXPECT_EQ(ipc::Load<uint16_t>(rec, 2), tvapi::DGS_DEGRADED);
  EXPECT_EQ(rec[33 + 8], tvapi::PDS_OFFLINE);
  EXPECT_TRUE(drives[1]->flags() & tvapi::PDF_DEGRADED);  // marked stale for its rebuild
  EXPECT_EQ(group->resume(), 0);
  EXPECT_EQ(service_request_test::LastPayload(IOCTL_DG_RESUME)[4], 2);  // degraded class

  // Delete the drive, stop and delete the group: members unconfigured good.
  EXPECT_EQ(group->check_vd(0), 0);
  EXPECT_EQ(group->stop_vd(0), 0);
  vd->cleanup();
  EXPECT_EQ(group->delete_vd(0), 0);
  EXPECT_EQ(group->used_block_num(), 0u);
  EXPECT_EQ(group->free_block_num(), 3000u);
  // The prefix before the disk number is 17 characters long, so the number starts at index 17. The
  // path was saved earlier because the disk is gone by now.
  EXPECT_FALSE(
      sim::Machine::Current().FindDiskByNumber(static_cast<uint32_t>(std::stoul(path.substr(17)))));
  EXPECT_EQ(group->stop(), 0);
  group->delete_dg();
  EXPECT_EQ(Staging(0)[4], 0);
  EXPECT_TRUE(group->members().empty());
  // The offline marker is lifted first, because the loop expects this drive to be unconfigured
  // good like the others.
  drives[1]->set_marker(tvapi::PDM_ONLINE);
  for (const auto& d : drives) {
    EXPECT_EQ(d->state(), tvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(d->dg_id(), -1);
  }
  EXPECT_EQ(Counters()[2], 0u);
  EXPECT_EQ(Counters()[3], 0u);
  // Leaves TearDown nothing to stop a second time.
  groups_.clear();
}

// RAID6 goes from partially degraded to degraded to offline with one, two and three members down.
// For RAID10 it matters which members fail: losing 0 and 3 takes the group offline, while losing 0
// and 1 only degrades it.
TEST_F(DriveGroupTest, MembersDownByMode) {
  const struct {
    int32_t mode;
    int members;
    std::vector<int> down;
    int32_t state;
  } kCases[] = {
      {tvapi::DGM_RAID6, 5, {2}, tvapi::DGS_PARTIALLY_DEGRADED},
      {tvapi::DGM_RAID6, 5, {2, 4}, tvapi::DGS_DEGRADED},
      {tvapi::DGM_RAID6, 5, {0, 2, 4}, tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID10, 4, {0, 3}, tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID10, 4, {0, 1}, tvapi::DGS_DEGRADED},
  };
  // Moves on by each case's member count, so the cases start at drives 0, 5, 10, 15 and 19 and
  // none reuses a drive of an earlier one.
  int pd = 0;
  for (const auto& c : kCases) {
    auto drives = Drives(c.members, 1, pd);
    pd += c.members;
    auto group = Group(1, c.mode, drives);
    ASSERT_TRUE(group);
    for (int i : c.down) drives[i]->set_marker(tvapi::PDM_OFFLINE);
    group->update_ipc_dg();
    EXPECT_EQ(group->state(), c.state) << c.mode << " with " << c.down.size() << " down";
    // A group that is not online publishes a member count of 0, although its members are still
    // assigned to it.
    EXPECT_EQ(Staging(1)[4], is_dg_state_online(c.state) ? c.members : 0);
    group->delete_dg();
    groups_.clear();
  }
}

TEST_F(DriveGroupTest, CreateRefusesImpossibleGroupsAndAdjustsFlags) {
  // Each call breaks one rule: too few members for RAID5, an odd number for RAID10, a group id out
  // of range, and an unknown mode.
  EXPECT_FALSE(Group(0, tvapi::DGM_RAID5, Drives(2)));
  EXPECT_FALSE(Group(0, tvapi::DGM_RAID10, Drives(3)));
  EXPECT_FALSE(Group(4, tvapi::DGM_RAID1, Drives(2)));
  EXPECT_FALSE(Group(0, 77, Drives(2)));

  // Not closed cleanly: resynchronised from the start.
  auto dirty = Group(0, tvapi::DGM_RAID5, Drives(3), tvapi::DGF_DIRTY);
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->flags(), uint32_t{tvapi::DGF_DIRTY | tvapi::DGF_RESYNC});
  EXPECT_EQ(dirty->sync_pos(), 0u);
  EXPECT_EQ(dirty->state(), tvapi::DGS_RESYNC);
  dirty->delete_dg();

  // A new group whose members all deallocate needs no initialisation.
  auto fresh = TolvaDriveGroup::create(context_, 1, tvapi::DGM_RAID1, 100, Drives(2, 1),
                                       tvapi::DGF_INIT, 1, 0, tvapi::DGIT_DEFAULT, 4);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->flags() & tvapi::DGF_INIT);
  EXPECT_EQ(fresh->sync_pos(), kNoSyncPosition);
  fresh->delete_dg();

  // Foreground initialisation: the GPU writes zeros, the drives wait for it.
  auto zero = TolvaDriveGroup::create(context_, 2, tvapi::DGM_RAID5, 3000, Drives(4, 2),
                                      tvapi::DGF_INIT | tvapi::DGF_SKIP_HEAD_STRIPE, 1, 0,
                                      tvapi::DGIT_FOREGROUND, 4);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->flags() & tvapi::DGF_ZERO_INIT);
  EXPECT_EQ(zero->state(), tvapi::DGS_INIT);
  EXPECT_EQ(Staging(2)[7], 1);
  // The group was created with speed 4, normal, but foreground initialisation publishes 16, high.
  EXPECT_EQ(Staging(2)[8], 16);
  // One row of a four-member RAID5 has three data blocks, so the first drive can start no earlier
  // than block 3. Offset 1 lies in the reserved row and belongs to no drive.
  EXPECT_EQ(zero->used_block_num(), 3u);  // the head stripe
  EXPECT_FALSE(zero->find_vd_by_offset(1));
  // 3000 blocks over three data members are 1000 per member, at 8 sectors a block.
  EXPECT_EQ(zero->member_sectors(), 1000u * 8);
  TolvaVirtualDrive* vd = zero->create_vd(VdConfig(*zero, 0, 6));
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->block_offset(), 3u);
  // While the group initialises, start reports success without starting the drive, so callers have
  // to ask started().
  EXPECT_EQ(vd->start(), 0);
  EXPECT_FALSE(vd->started());  // started by a later relaunch
  zero->rebuild_done();
  EXPECT_EQ(zero->flags() & (tvapi::DGF_INIT | tvapi::DGF_ZERO_INIT), 0u);
  EXPECT_EQ(zero->sync_pos(), kNoSyncPosition);
  zero->delete_vd(0);
  zero->delete_dg();
}

// The group has 30 blocks; drives of 12 and 9 leave 21 used and 9 free. Each configuration below
// has one fault and is otherwise acceptable, so a refusal can come only from that fault.
TEST_F(DriveGroupTest, VirtualDriveBookingRefusesWithoutBookingAnything) {
  auto group = Group(0, tvapi::DGM_RAID0, Drives(3), 0, 0, 30);
  ASSERT_TRUE(group);
  ASSERT_TRUE(group->create_vd(VdConfig(*group, 0, 12)));
  ASSERT_TRUE(group->create_vd(VdConfig(*group, 1, 9)));

  auto used = VdConfig(*group, 1, 3);    // id in use
  auto large = VdConfig(*group, 2, 10);  // 9 blocks are free
  auto misplaced = VdConfig(*group, 2, 3);
  misplaced.set_block_offset(0);
  auto unnamed = VdConfig(*group, 2, 3);
  unnamed.set_model("");
  // An NQN of 223 characters is already too long.
  auto long_nqn = VdConfig(*group, 2, 3);
  long_nqn.set_nqn(std::string(223, 'n'));
  // The counts and the last id are checked after each refusal, so a booking that is only half
  // undone shows up at once.
  for (const auto* c : {&used, &large, &misplaced, &unnamed, &long_nqn}) {
    EXPECT_FALSE(group->create_vd(*c));
    EXPECT_EQ(group->used_block_num(), 21u);
    EXPECT_EQ(group->free_block_num(), 9u);
    EXPECT_EQ(group->last_vd_id(), 1);
  }
  // Exactly the free space is accepted. The offset is still 21, because the refused attempts took
  // nothing.
  ASSERT_TRUE(group->create_vd(VdConfig(*group, 2, 9)));
  EXPECT_EQ(group->free_block_num(), 0u);

  // A drive covers its offset up to, but not including, its end: 0 to 11, 12 to 20 and 21 to 29.
  // Block 30 is past the end of the group.
  EXPECT_EQ(group->find_vd_by_offset(0)->vd_id(), 0);
  EXPECT_EQ(group->find_vd_by_offset(11)->vd_id(), 0);
  EXPECT_EQ(group->find_vd_by_offset(12)->vd_id(), 1);
  EXPECT_EQ(group->find_vd_by_offset(29)->vd_id(), 2);
  EXPECT_FALSE(group->find_vd_by_offset(30));
  EXPECT_EQ(group->delete_vd(5), -1);
  EXPECT_EQ(group->check_vd(5), -1);
  EXPECT_EQ(group->stop_vd(5), -1);

  // A group with virtual drives is not deleted.
  group->delete_dg();
  EXPECT_EQ(group->members().size(), 3u);
  for (int id : {2, 1, 0}) group->delete_vd(id);
  group->delete_dg();
}

TEST_F(DriveGroupTest, MemberChangesAndSpeedAndReadOnly) {
  auto drives = Drives(2);
  auto group = Group(0, tvapi::DGM_RAID1, drives);
  ASSERT_TRUE(group);
  auto spare = Drives(1, -1, 10)[0];
  EXPECT_EQ(group->find_pd(drives[1]->kernel_id()), drives[1]);
  // The first argument is the member to leave and the second its successor. A first drive that is
  // not in the group gives -2 and changes nothing.
  EXPECT_EQ(group->replace_pd(spare, drives[0]), -2);
  EXPECT_EQ(group->replace_pd(drives[1], spare), 0);
  EXPECT_EQ(spare->state(), tvapi::PDS_REBUILD);
  EXPECT_EQ(drives[1]->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  group->update_ipc_dg();
  EXPECT_EQ(group->state(), tvapi::DGS_RECOVERY);

  // The group already has this speed from its creation, so the result is false even though a
  // rebuild runs.
  EXPECT_FALSE(group->set_rebuild_speed(tvapi::RBS_HIGH));
  EXPECT_TRUE(group->set_rebuild_speed(tvapi::RBS_LOW));  // a rebuild runs
  group->rebuild_done();
  // The spare settles its own state first, because update_ipc_dg derives the group's state from
  // its members.
  spare->update_state(0);
  group->update_ipc_dg();
  EXPECT_EQ(spare->state(), tvapi::PDS_ONLINE);
  EXPECT_EQ(group->state(), tvapi::DGS_OPTIMAL);
  // The speed asked for is new, but no rebuild or check is running to apply it to, so the result
  // is false.
  EXPECT_FALSE(group->set_rebuild_speed(tvapi::RBS_NORMAL));
  // The test writes byte 13 of the page itself, as nothing else here would report a running check.
  ipc::Store<uint8_t>(ipc_.data(), 8 + 5, 2);  // a check runs on the live record
  EXPECT_TRUE(group->set_rebuild_speed(tvapi::RBS_HIGH));

  // Returns the slot that became free. The spare had taken over slot 1 from the drive it replaced;
  // a second removal finds nothing and gives -2.
  EXPECT_EQ(group->remove_pd(spare), 1);
  EXPECT_EQ(group->remove_pd(spare), -2);
  group->insert_pd(spare, 1);
  EXPECT_EQ(group->members()[1], spare);
  EXPECT_EQ(spare->state(), tvapi::PDS_REBUILD);

  ASSERT_TRUE(group->create_vd(VdConfig(*group, 0, 4)));
  // The virtual drive was never started, so it has no disk and its path is "N/A". The process
  // runner refuses that with -11, yet the group's flag and event follow all the same.
  group->set_readonly(true);
  EXPECT_TRUE(group->flags() & tvapi::DGF_READONLY);
  group->set_readonly(false);
  EXPECT_FALSE(group->flags() & tvapi::DGF_READONLY);
  EXPECT_EQ(reporter_->Codes(20035, 20036), (std::vector<uint64_t>{20035, 20036}));
  EXPECT_EQ(os_->readonly_calls, (std::vector<std::string>{"N/A on", "N/A off"}));
  EXPECT_EQ(group->flush_vwc(), 0);
  group->delete_vd(0);
}

TEST_F(DriveGroupTest, StripeCacheRunsNoShellAndCountsEveryFailure) {
  auto group = Group(0, tvapi::DGM_RAID0, Drives(2), 0, 0, 40);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->start(), 0);
  TolvaVirtualDrive* served = group->create_vd(VdConfig(*group, 0, 10));
  TolvaVirtualDrive* cache = group->create_vd(VdConfig(*group, 1, 10));
  ASSERT_TRUE(served && cache);
  // The link is set on both sides: the served drive needs its child's disk for the mapping, and
  // the child describes itself as a stripe cache.
  served->set_cache_child(cache);
  cache->set_cache_parent(served);
  EXPECT_EQ(served->setup_stripe_cache(false), -22);  // not started
  ASSERT_EQ(served->start(), 0);
  ASSERT_EQ(cache->start(), 0);

  // Without the mapping program nothing runs and nothing is attached.
  EXPECT_EQ(served->setup_stripe_cache(true), -130);
  EXPECT_FALSE(served->cache_attached());
  EXPECT_EQ(served->check(), 0);
  EXPECT_EQ(served->flush_stripe_cache(), -130);
  EXPECT_EQ(served->remove_stripe_cache(true), 0);
  EXPECT_TRUE(os_->runs.empty());
  EXPECT_TRUE(os_->zeroed.empty());

  // With it, a launch failure or a non-zero exit code is a failure.
  os_->mapping_program = true;
  os_->answer_result = 216;
  // Only the sign is checked: the positive launch result 216 must come back as a negative error.
  EXPECT_LT(served->setup_stripe_cache(false), 0);
  os_->answer_result = 0;
  os_->answer_exit = 1;
  EXPECT_LT(served->setup_stripe_cache(false), 0);
  EXPECT_FALSE(served->cache_attached());
  os_->answer_exit = 0;
  EXPECT_EQ(served->setup_stripe_cache(true), 0);
  EXPECT_TRUE(served->cache_attached());
  std::string own = served->get_disk_path(), child = cache->get_disk_path();
  // Ten blocks of 8 sectors make the 80 in the table. The arguments are separate list entries, so
  // the spaces in the table text need no quoting.
  EXPECT_EQ(os_->runs.back(),
            (std::vector<std::string>{"dmsetup", "create", "dg0vd0", "--table",
                                      "0 80 stripecache 2 " + own + " " + child + " 0"}));
  EXPECT_EQ(os_->zeroed.back(), child + "@0+4096");
  size_t runs = os_->runs.size();
  EXPECT_EQ(served->setup_stripe_cache(true), 0);  // attached already: nothing runs
  EXPECT_EQ(os_->runs.size(), runs);
  EXPECT_EQ(served->get_cache_description(false), "/dev/mapper/dg0vd0");
  EXPECT_EQ(cache->get_cache_description(false), "= Stripe Cache =");

  // Busy test: idle only on an open count of 0.
  os_->answer_output = "0\n";
  EXPECT_EQ(served->check(), 0);
  EXPECT_EQ(cache->check(), 0);
  os_->answer_output = "1\n";
  EXPECT_EQ(served->check(), -16);
  os_->answer_output = "0\n";
  // The output still says 0, but a failed query is not believed and the drive counts as busy.
  os_->answer_exit = 2;
  EXPECT_EQ(served->check(), -16);
  os_->answer_exit = 0;

  // Flush progress from the status line.
  double fraction = 0;
  // The two numbers after the state letter are the total and the part done, so 10 of 40 gives
  // 0.25.
  os_->answer_output = "0 80 stripecache a 40 10 x";
  EXPECT_EQ(served->flush_progress(&fraction), 0);
  EXPECT_DOUBLE_EQ(fraction, 0.25);
  // With that status still at 10 of 40, this removal is put off with -11 and the cache stays
  // attached.
  EXPECT_EQ(served->remove_stripe_cache(true), -11);
  // A total of 0 is refused instead of being divided by, and so is the shorter line below, which
  // has no second number.
  os_->answer_output = "0 80 stripecache a 0 10 x";
  EXPECT_EQ(served->flush_progress(&fraction), -22);
  os_->answer_output = "0 80 stripecache a 40";
  EXPECT_EQ(served->flush_progress(&fraction), -22);

  // The platform cannot remove a mapping: it stays attached.
  EXPECT_EQ(served->remove_stripe_cache(false), -130);
  EXPECT_TRUE(served->cache_attached());
  os_->remove_result = 0;
  EXPECT_EQ(served->remove_stripe_cache(false), 0);
  EXPECT_FALSE(served->cache_attached());
  EXPECT_EQ(os_->removed.back(), "dg0vd0");

  // A cache child in trouble is the drive's state.
  EXPECT_EQ(served->get_state(), tvapi::DGS_OPTIMAL);
}

TEST_F(DriveGroupTest, HotsparePool) {
  auto drives = Drives(4, -1, 20);
  HotsparePool::DriveTable table;
  for (const auto& d : drives) table[d->guid()] = d;
  HotsparePool::StoredSpares stored;
  stored[0].add_pd_guids(drives[0]->guid());
  stored[0].add_pd_guids("tolva.fake:unknown");  // logged and skipped
  stored[-1].add_pd_guids(drives[1]->guid());
  // Indexing the map is enough to create the entry.
  stored[2];  // an empty entry is kept
  HotsparePool pool;
  pool.load_hotspares(stored, table);
  EXPECT_TRUE(drives[0]->flags() & tvapi::PDF_HOTSPARE);
  EXPECT_TRUE(drives[1]->flags() & tvapi::PDF_HOTSPARE);
  std::set<int32_t> groups;
  EXPECT_EQ(pool.get_hotspare_dgs("tolva.fake:unknown", &groups), -2);
  // Looking up the unknown guid must not have added an empty entry to the drive table.
  EXPECT_EQ(table.size(), 4u);

  const uint64_t size = drives[0]->usable_sectors();
  std::set<std::string> candidates;
  // Own spares first, even when too small; an empty entry falls back.
  EXPECT_EQ(pool.get_hotspare_candidates(0, size + 1, &candidates), -2);
  // The candidate set is replaced on each call, not added to: the next query, for group 2, returns
  // only the shared spare stored under -1.
  EXPECT_EQ(pool.get_hotspare_candidates(0, size, &candidates), 0);
  EXPECT_EQ(candidates, std::set<std::string>{drives[0]->guid()});
  EXPECT_EQ(pool.get_hotspare_candidates(2, size, &candidates), 0);
  EXPECT_EQ(candidates, std::set<std::string>{drives[1]->guid()});
  // Group 3 has no entry at all and falls back to the shared spares just as an empty entry does.
  EXPECT_EQ(pool.get_hotspare_candidates(3, size, &candidates), 0);

  // A spare shared by two groups stays a spare when one goes.
  pool.add_hotspare(drives[2], {0, 3});
  pool.remove_dg(3);
  EXPECT_TRUE(drives[2]->flags() & tvapi::PDF_HOTSPARE);
  EXPECT_EQ(pool.get_hotspare_dgs(drives[2]->guid(), &groups), 0);
  EXPECT_EQ(groups, std::set<int32_t>{0});
  // Dropping the last group that names a spare clears its flag, here for both drives of group 0.
  pool.remove_dg(0);
  EXPECT_FALSE(drives[0]->flags() & tvapi::PDF_HOTSPARE);
  EXPECT_FALSE(drives[2]->flags() & tvapi::PDF_HOTSPARE);

  pool.remove_pd(drives[1]->guid());
  EXPECT_FALSE(drives[1]->flags() & tvapi::PDF_HOTSPARE);
  // Saving replaces the old contents: the entry for group 0 is gone, while -1 and 2 remain
  // although they are empty.
  pool.save(&stored);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at(-1).pd_guids_size(), 0);
  EXPECT_EQ(stored.at(2).pd_guids_size(), 0);
}

}  // namespace
}  // namespace tolva
