// Groups under faults on a real engine process: a kill -9 while a parity
// group rebuilds a member. The data the writer was told is written reads
// back from the virtual drive's disk, and the group comes back without an
// administrator.

#include <random>
#include <string>
#include <vector>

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
