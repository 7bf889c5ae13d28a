// Groups under faults on a real engine process: a kill -9 while a parity
// group rebuilds a member, and a burst of write errors on every member at
// once. In each the data the writer was told is written reads back from the
// virtual drive's disk, and the group comes back without an administrator.

#include <random>
#include <string>
#include <vector>

#include "sim/nvme_ssd/nvme_defs.h"
#include "tests/e2e/raid_engine.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

class RaidFaultsTest : public RaidEngineTest {
 protected:
  static constexpr uint64_t kSpan = uint64_t{4} << 20;

  // Random bytes over the first kSpan bytes of the disk, in 1 MiB writes.
  void WritePattern(uint64_t seed) {
    std::mt19937_64 random(seed);
    pattern_.resize(kSpan);
    for (uint8_t& b : pattern_) b = static_cast<uint8_t>(random());
    for (uint64_t at = 0; at < kSpan; at += 1 << 20) {
      Bytes piece(pattern_.begin() + at, pattern_.begin() + at + (1 << 20));
      ASSERT_EQ(DiskWrite(disk_, at, piece), 0) << ReadText(Out() / "simctl.err");
    }
  }

  void ExpectPattern() {
    Bytes read = DiskRead(disk_, 0, kSpan);
    ASSERT_EQ(read.size(), kSpan) << ReadText(Out() / "simctl.err");
    for (uint64_t at = 0; at < kSpan; at += kGroupBlock)
      ASSERT_TRUE(
          std::equal(read.begin() + at, read.begin() + at + kGroupBlock, pattern_.begin() + at))
          << "block " << at / kGroupBlock;
  }

  // A mirror of two SSDs whose disk holds the pattern of `seed`.
  void StartMirror(uint64_t seed) {
    UseMachine(2);
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    ASSERT_NO_FATAL_FAILURE(CreateDrives(2));
    ASSERT_NO_FATAL_FAILURE(CreateGroupWithDisk(tvapi::DGM_RAID1, 2, &disk_));
    ASSERT_NO_FATAL_FAILURE(WritePattern(seed));
  }

  // The next `count` writes to the SSD `nqn` fail, armed in `state`
  // (machine.json).
  static void FailWrites(nlohmann::json& state, const std::string& nqn, int count) {
    sim::Fault fault;
    fault.api = "NvmeIoCommand";
    fault.target = nqn;
    fault.control_code = sim::nvme::kIoWrite;
    fault.error = sim::nvme::kInternalError;
    fault.count = count;
    state["faults"].push_back(fault);
  }

  // The engine gone at once, as after kill -9 or a power cut.
  void KillEngine() {
    channel_.reset();
    engine_.reset();
  }

  // Waits until the virtual drive has a disk again and takes its number.
  void WaitForDisk() {
    std::string path;
    ASSERT_TRUE(Eventually([&] {
      path = VirtualDrive().dev_path();
      return path.rfind("\\\\.\\PHYSICALDRIVE", 0) == 0;
    })) << path
        << "\n"
        << Log();
    disk_ = static_cast<uint32_t>(std::stoul(path.substr(17)));
  }

  grpc::Status Edit(bool group, int32_t id, const std::string& attr, const std::string& val) {
    if (group) {
      tvapi::DriveGroupEditRequest request;
      request.set_dg_id(id);
      request.set_attr(attr);
      request.set_val(val);
      tvapi::DriveGroupEditReply reply;
      return Call(&Public::DriveGroupEdit, request, &reply);
    }
    tvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(id);
    request.set_attr(attr);
    request.set_val(val);
    tvapi::PhysicalDriveEditReply reply;
    return Call(&Public::PhysicalDriveEdit, request, &reply);
  }

  tvapi::PhysicalDriveInfo Drive(int32_t pd_id) {
    for (const auto& drive : Drives())
      if (drive.pd_id() == pd_id) return drive;
    return {};
  }

  uint32_t disk_ = 0;
  Bytes pattern_;
};

// Write errors on every member of a mirror at once, as when the disk under
// the SSDs' images fills: one member is given up, the last stays in the
// group. The writes of the burst fail to their writer; what was written
// before reads back through the fault and after it, and after a restart,
// with the group serving and no marker edited.
TEST_F(RaidFaultsTest, AWriteBurstOnEveryMemberLeavesTheMirrorServing) {
  ASSERT_NO_FATAL_FAILURE(StartMirror(0xb0257));

  // Every member's next writes fail; armed in one change of machine.json.
  machine_->machine().Update([&](nlohmann::json& state) {
    for (const Ssd& ssd : Ssds()) FailWrites(state, ssd.nqn, 3);
    return true;
  });
  const Bytes burst(1 << 20, 0xE5);
  int failed_writes = 0;
  for (int i = 0; i < 8; ++i)
    if (DiskWrite(disk_, kSpan, burst) != 0) ++failed_writes;
  EXPECT_GT(failed_writes, 0) << "the faults never applied";
  ASSERT_NO_FATAL_FAILURE(ExpectPattern());
  // The burst is over: writes land again.
  ASSERT_EQ(DiskWrite(disk_, kSpan, burst), 0) << ReadText(Out() / "simctl.err");
  EXPECT_EQ(DiskRead(disk_, kSpan, burst.size()), burst);
  // Stopped at once, whether or not the worker has seen the member given up.
  StopEngine();
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  EXPECT_EQ(Group().state(), tvapi::DGS_DEGRADED) << Log();
  int online = 0;
  for (const auto& drive : Drives()) online += drive.state() == tvapi::PDS_ONLINE;
  EXPECT_EQ(online, 1);
  ASSERT_NO_FATAL_FAILURE(WaitForDisk());
  ASSERT_NO_FATAL_FAILURE(ExpectPattern());
  EXPECT_EQ(DiskRead(disk_, kSpan, burst.size()), burst);
  StopEngine();
}

// A failed write of the engine's own metadata takes a member offline only
// while its group can do without it: the last member of a mirror stays in
// it, and what the mirror holds stays readable.
TEST_F(RaidFaultsTest, AFailedMetadataWriteLeavesTheLastMemberOfAMirrorOnline) {
  ASSERT_NO_FATAL_FAILURE(StartMirror(0x3e7a));
  ASSERT_TRUE(Edit(false, 0, "marker", "offline").ok());
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_DEGRADED; })) << Log();

  const std::string last = Drive(1).guid();
  machine_->machine().Update([&](nlohmann::json& state) {
    FailWrites(state, last, 4);
    return true;
  });
  // The change's save writes the configuration's copies onto the members.
  Edit(true, 0, "rebuild_speed", "low");
  ASSERT_TRUE(Eventually([&] {
    return Log().find("Failed to internal IO to PD1;") != std::string::npos;
  })) << Log();
  machine_->machine().ClearFaults();
  EXPECT_EQ(Drive(1).state(), tvapi::PDS_ONLINE);
  EXPECT_EQ(Group().state(), tvapi::DGS_DEGRADED);
  ASSERT_NO_FATAL_FAILURE(WaitForDisk());
  ASSERT_NO_FATAL_FAILURE(ExpectPattern());
  StopEngine();
}

struct ModeCase {
  tvapi::DriveGroupMode mode;
  int members;
};

class KilledRebuild : public RaidFaultsTest, public testing::WithParamInterface<ModeCase> {};

// A kill -9 as the rebuild of member 1 starts, and twice more after it has
// moved on: each time the engine comes back with the member still
// rebuilding (from where it was saved, or from 0), the group recovering and
// the disk serving what was written; then the rebuild ends and the group is
// optimal.
TEST_P(KilledRebuild, TheGroupComesBackRecoveringWithItsDisk) {
  const ModeCase c = GetParam();
  UseMachine(c.members);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ASSERT_NO_FATAL_FAILURE(CreateDrives(c.members));
  ASSERT_NO_FATAL_FAILURE(CreateGroupWithDisk(c.mode, c.members, &disk_));
  ASSERT_NO_FATAL_FAILURE(WritePattern(0x4b111 + c.mode));
  // Slow enough to be caught half way.
  ASSERT_TRUE(Edit(true, 0, "rebuild_speed", "low").ok());
  ASSERT_TRUE(Edit(false, 1, "marker", "bad").ok());
  ASSERT_TRUE(Edit(false, 1, "marker", "good").ok());
  ASSERT_EQ(Drive(1).state(), tvapi::PDS_REBUILD);

  uint64_t killed_at = 0;
  for (int kill = 0; kill < 3; ++kill) {
    if (kill > 0) {
      ASSERT_TRUE(Eventually([&] {
        const tvapi::PhysicalDriveInfo drive = Drive(1);
        return drive.state() == tvapi::PDS_REBUILD && drive.rebuild_cur_pos() > killed_at;
      })) << "kill "
          << kill << "\n"
          << Log();
      killed_at = Drive(1).rebuild_cur_pos();
    }
    KillEngine();
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    const tvapi::DriveGroupInfo group = Group();
    EXPECT_EQ(group.state(), tvapi::DGS_RECOVERY) << "kill " << kill << "\n" << Log();
    EXPECT_EQ(Drive(1).state(), tvapi::PDS_REBUILD) << "kill " << kill;
    ASSERT_NO_FATAL_FAILURE(WaitForDisk());
    ASSERT_NO_FATAL_FAILURE(ExpectPattern()) << "kill " << kill;
  }

  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_OPTIMAL; })) << Log();
  EXPECT_EQ(Drive(1).state(), tvapi::PDS_ONLINE);
  ASSERT_NO_FATAL_FAILURE(ExpectPattern());
  StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Parity, KilledRebuild,
                         testing::Values(ModeCase{tvapi::DGM_RAID5, 4},
                                         ModeCase{tvapi::DGM_RAID6, 5}),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                           return tvapi::DriveGroupMode_Name(info.param.mode);
                         });

}  // namespace
}  // namespace tolva
