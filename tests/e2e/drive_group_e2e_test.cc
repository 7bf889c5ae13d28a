// Drive groups through the control API of a real engine process on a
// simulated machine with four NVMe SSDs: creation with its partition-table
// wipe, event and relaunch, a restart, deletion, a refused kernel create and
// the group limit.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"
#include "sim/vnvme/virt_nvme.h"
#include "tests/e2e/console_engine.h"
#include "tests/e2e/engine_scenario.h"
#include "tests/e2e/loopback_port.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using Public = tvapi::TolvaAPIPublic::Stub;

// The 4 KiB blocks a new member loses: at byte 0 and at the last 4 KiB of the
// 64 MiB past the usable sectors.
constexpr uint64_t kBlock = 4096;
// The 64 MiB tail is 131072 sectors of 512 bytes, and its last 4 KiB block starts 8 sectors before
// the end, hence 131064. With 0 usable sectors the result is 67104768, which is 64 MiB less 4096.
uint64_t BackupTableOffset(uint64_t usable_sectors) {
  return (usable_sectors + 131064) * 512;
}

// Helpers for driving drive and group calls and for looking at what they leave behind: in the
// engine's replies, in the saved configuration and in the raw bytes of the SSD backing files. A
// test starts the engine, then creates the drives, then the groups, because groups are built from
// drive ids.
class DriveGroupE2eTest : public EngineScenario {
 protected:
  // Only the machine is prepared here. Each test starts the engine itself, and one of them does so
  // twice on the same machine.
  void SetUp() override { UseMachine(sim::MachineSpec{}); }

  // Takes every SSD over as drives 0 to 3.
  void CreateDrives() {
    // Drive i must be entry i of Ssds(), since the tests index both lists with the same number.
    // The call can succeed while a single drive fails, so each entry's own code is checked as
    // well.
    tvapi::PhysicalDriveCreateRequest request;
    for (const Ssd& ssd : Ssds()) request.add_nvme_devs(ssd.nqn);
    tvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(Call(&Public::PhysicalDriveCreate, request, &reply).ok());
    ASSERT_EQ(reply.pds_size(), 4);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(reply.pds(i).code(), 0) << reply.pds(i).error_message();
      ASSERT_EQ(reply.pds(i).pd_id(), i);
    }
  }

  // The status is handed back unchecked because some callers expect a refusal. The initialisation
  // type stays unset; a test that needs one builds its own request.
  grpc::Status CreateGroup(std::vector<uint32_t> pd_ids, tvapi::DriveGroupMode mode,
                           tvapi::DriveGroupCreateReply* reply) {
    tvapi::DriveGroupCreateRequest request;
    for (uint32_t id : pd_ids) request.add_pd_ids(id);
    request.set_mode(mode);
    return Call(&Public::DriveGroupCreate, request, reply);
  }

  std::vector<tvapi::PhysicalDriveInfo> Drives() {
    tvapi::PhysicalDriveListRequest all;
    all.set_all(true);
    tvapi::PhysicalDriveListReply listed;
    EXPECT_TRUE(Call(&Public::PhysicalDriveList, all, &listed).ok());
    return {listed.physical_drives().begin(), listed.physical_drives().end()};
  }

  std::vector<uint32_t> GroupIds() {
    tvapi::DriveGroupListIDReply reply;
    EXPECT_TRUE(Call(&Public::DriveGroupListID, tvapi::DriveGroupListIDRequest(), &reply).ok());
    return {reply.dg_ids().begin(), reply.dg_ids().end()};
  }

  // The end time is the largest 32-bit value and no start is given, so the window is not narrowed
  // to recent events. The result is a running total, not the number since the last call.
  long EventCount(uint64_t code) {
    tvapi::EventListRequest request;
    request.set_endtime(UINT32_MAX);
    tvapi::EventListReply reply;
    EXPECT_TRUE(Call(&Public::EventList, request, &reply).ok());
    return std::count_if(reply.event_list().begin(), reply.event_list().end(),
                         [code](const tvapi::EventInfo& e) { return e.event_type() == code; });
  }

  // Reads the file on disk instead of asking the engine, so it shows what a restart would load.
  // Each call returns a snapshot that has to be taken again after a change.
  tvapi::TolvaConfig SavedConfig() const {
    tvapi::TolvaConfig config;
    EXPECT_TRUE(config.ParseFromString(ReadText(Install() / "conf" / "tolva.conf")));
    return config;
  }

  static std::string BytesAt(const fs::path& file, uint64_t offset, size_t length) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // The filler is neither zero nor 'M'. If the file does not open or ends early, the bytes not
    // read keep it and match neither a wiped nor a marked block.
    std::string bytes(length, '\x7f');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    return bytes;
  }
  static void Mark(const fs::path& file, uint64_t offset, size_t length) {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the backing file and lose the rest of the SSD.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    std::string marks(length, 'M');
    out.write(marks.data(), static_cast<std::streamsize>(marks.size()));
    ASSERT_TRUE(out.good());
  }
};

TEST_F(DriveGroupE2eTest, Raid10IsCreatedSurvivesARestartAndIsDeleted) {
  StartEngine();
  CreateDrives();
  std::vector<Ssd> ssds = Ssds();
  std::vector<tvapi::PhysicalDriveInfo> drives = Drives();
  // Guards the indexing below, where drives[i] supplies the size of the SSD behind ssds[i].
  ASSERT_EQ(drives.size(), 4u);
  // Old partition tables where a new member loses them.
  for (size_t i = 0; i < 4; ++i) {
    // Two blocks are marked although only the first is to be lost. Bytes 0 to 4095 must become
    // zero while 4096 to 8191 keep their marks, which shows that the wipe stops at the block's
    // end.
    Mark(ssds[i].backing, 0, 2 * kBlock);
    Mark(ssds[i].backing, BackupTableOffset(drives[i].sector_num()), kBlock);
  }

  tvapi::DriveGroupCreateReply created;
  grpc::Status status = CreateGroup({0, 1, 2, 3}, tvapi::DGM_RAID10, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(created.dg_id(), 0);
  EXPECT_NE(created.dg_uuid(), 0u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(ssds[i].nqn);
    EXPECT_EQ(BytesAt(ssds[i].backing, 0, kBlock), std::string(kBlock, '\0'));
    EXPECT_EQ(BytesAt(ssds[i].backing, kBlock, kBlock), std::string(kBlock, 'M'));
    EXPECT_EQ(BytesAt(ssds[i].backing, BackupTableOffset(drives[i].sector_num()), kBlock),
              std::string(kBlock, '\0'));
  }
  // The kernel driver took the group before the kernels were relaunched
  // with it.
  std::string log = Log();
  // Each search begins at an earlier hit, so the order of the lines is checked and a restart
  // logged before the group started does not count. The launch and the end are both searched from
  // the kick, so their order relative to each other is left open.
  size_t started = log.find("DG0: Start DG0 end (mode RAID10 size ");
  ASSERT_NE(started, std::string::npos) << log;
  size_t kicked = log.find("kick gpu thread Start: restart", started);
  ASSERT_NE(kicked, std::string::npos);
  EXPECT_NE(log.find("gpu thread: launch gpu kernel", kicked), std::string::npos);
  EXPECT_NE(log.find("kick gpu thread End", kicked), std::string::npos);
  EXPECT_EQ(EventCount(20009), 1);

  tvapi::TolvaConfig saved = SavedConfig();
  // Must stop the test when the group is absent, because at() on a protobuf map aborts the process
  // for a missing key.
  ASSERT_EQ(saved.dg_map().count(0), 1u);
  EXPECT_EQ(saved.dg_map().at(0).uuid(), created.dg_uuid());
  EXPECT_EQ(saved.dg_map().at(0).physical_drives_map().size(), 4);
  EXPECT_EQ(saved.dg_map().at(0).physical_drives_map().at(2), ssds[2].nqn);
  // The link is saved in both directions: the group names its members by NQN, and every drive
  // record names its group.
  for (const auto& [id, record] : saved.pd_map_v3()) EXPECT_EQ(record.dg_id(), 0) << "PD" << id;

  // No group id is set, so the request carries the default 0, the id this group was given.
  auto describe_group = [&] {
    tvapi::DriveGroupDescribeRequest request;
    tvapi::DriveGroupDescribeReply reply;
    EXPECT_TRUE(Call(&Public::DriveGroupDescribe, request, &reply).ok());
    return reply.drive_group();
  };
  tvapi::DriveGroupInfo info = describe_group();
  EXPECT_EQ(info.mode(), tvapi::DGM_RAID10);
  EXPECT_EQ(info.state(), tvapi::DGS_OPTIMAL);
  EXPECT_EQ(std::vector<int32_t>(info.pd_ids().begin(), info.pd_ids().end()),
            (std::vector<int32_t>{0, 1, 2, 3}));
  // The division comes first, so each drive drops its own remainder. With 1000 sectors a drive
  // gives 62 and the group 248, whereas dividing the sum would give 250.
  EXPECT_EQ(info.block_num(), 4 * (drives[0].sector_num() / 16));
  EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
  EXPECT_EQ(info.rebuilding_dg_id(), -1);
  for (const auto& drive : Drives()) {
    EXPECT_EQ(drive.dg_id(), 0) << "PD" << drive.pd_id();
    EXPECT_EQ(drive.state(), tvapi::PDS_ONLINE) << "PD" << drive.pd_id();
  }

  // An unknown id lists nothing.
  tvapi::DriveGroupListRequest some;
  // Group 0 exists, yet one unknown id fails the whole call and not even group 0 is returned.
  // Deletion treats a mixed list differently, as shown further down.
  some.add_dg_ids(0);
  some.add_dg_ids(5);
  tvapi::DriveGroupListReply listed;
  status = Call(&Public::DriveGroupList, some, &listed);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG5 not found");
  EXPECT_EQ(listed.drive_groups_size(), 0);

  // The group comes back from the configuration after a restart.
  StopEngine();
  StartEngine();
  EXPECT_EQ(GroupIds(), std::vector<uint32_t>{0});
  tvapi::DriveGroupInfo again = describe_group();
  // `info` was read before the stop, so an equal uuid shows that the same group was loaded and not
  // a new one made in its place.
  EXPECT_EQ(again.uuid(), info.uuid());
  EXPECT_EQ(again.mode(), tvapi::DGM_RAID10);
  EXPECT_EQ(again.block_num(), info.block_num());
  EXPECT_EQ(std::vector<int32_t>(again.pd_ids().begin(), again.pd_ids().end()),
            (std::vector<int32_t>{0, 1, 2, 3}));
  for (const auto& drive : Drives()) {
    EXPECT_EQ(drive.dg_id(), 0) << "PD" << drive.pd_id();
    EXPECT_EQ(drive.state(), tvapi::PDS_ONLINE) << "PD" << drive.pd_id();
  }

  tvapi::DriveGroupDeleteRequest remove;
  // A mixed list again, but here the call succeeds: group 0 is deleted and the unknown 7 is
  // reported in failed_dgs. Callers must therefore read that list and not rely on the status
  // alone.
  remove.add_dg_ids(0);
  remove.add_dg_ids(7);
  tvapi::DriveGroupDeleteReply removed;
  ASSERT_TRUE(Call(&Public::DriveGroupDelete, remove, &removed).ok());
  ASSERT_EQ(removed.failed_dgs_size(), 1);
  EXPECT_EQ(removed.failed_dgs(0).id(), 7u);
  EXPECT_EQ(removed.failed_dgs(0).code(), 5u);
  EXPECT_EQ(removed.failed_dgs(0).error_message(), "DG7 not found");
  EXPECT_TRUE(GroupIds().empty());
  EXPECT_EQ(EventCount(20010), 1);
  saved = SavedConfig();
  EXPECT_TRUE(saved.dg_map().empty());
  // No group is written as -1, because 0 is a valid group id.
  for (const auto& [id, record] : saved.pd_map_v3()) EXPECT_EQ(record.dg_id(), -1) << "PD" << id;
  for (const auto& drive : Drives()) EXPECT_EQ(drive.dg_id(), -1) << "PD" << drive.pd_id();
  StopEngine();
}

TEST_F(DriveGroupE2eTest, RefusedKernelCreateLeavesNothingAndTheFifthGroupIsRefused) {
  StartEngine();
  CreateDrives();
  // Taken before the refused creation, so that an equal value afterwards shows the attempt left
  // the saved epoch alone.
  const uint64_t epoch = SavedConfig().config_epoch();
  // The fault is not cleared later, so the single-drive creations below depend on it being used up
  // by the first create.
  machine_->machine().AddFault({vnvme::kFaultApi, "", vnvme::kDgCreate, 31, false, 1});

  tvapi::DriveGroupCreateReply reply;
  grpc::Status status = CreateGroup({0, 1, 2, 3}, tvapi::DGM_RAID10, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Failed to create DG0 in kernel module");
  // The refusal has to be undone everywhere: in the drives' state and group, the group list, the
  // saved configuration and the event list.
  for (const auto& drive : Drives()) {
    EXPECT_EQ(drive.state(), tvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(drive.dg_id(), -1);
  }
  EXPECT_TRUE(GroupIds().empty());
  EXPECT_EQ(SavedConfig().config_epoch(), epoch);
  EXPECT_EQ(EventCount(20009), 0);

  // A drive named twice is refused before any write.
  status = CreateGroup({0, 1, 1, 2}, tvapi::DGM_RAID10, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(status.error_message().find(" is listed more than once"), std::string::npos)
      << status.error_message();

  // Four single-drive groups take ids 0 to 3; the limit is checked first.
  for (uint32_t pd = 0; pd < 4; ++pd) {
    status = CreateGroup({pd}, tvapi::DGM_RAID0, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Ids start at 0, so the refused creation did not use one up.
    EXPECT_EQ(reply.dg_id(), static_cast<int32_t>(pd));
  }
  // Drive 0 already belongs to a group, so this request breaks two rules at once. The answer names
  // the group limit, which shows that it is tested before the drive's state.
  status = CreateGroup({0}, tvapi::DGM_RAID0, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Only support four DGs currently");
  EXPECT_EQ(GroupIds(), (std::vector<uint32_t>{0, 1, 2, 3}));
  StopEngine();
}

// A group deleted while the GPU initialises it has used its members' queues;
// the next group on the same drives has those queues made anew (the drives
// reset, their rings cleared) and its kernels start them afresh, so its own
// initialisation runs on them and no drive fails.
TEST_F(DriveGroupE2eTest, AGroupDeletedDuringItsInitialisationLeavesItsDrivesFitForTheNext) {
  StartEngine();
  CreateDrives();
  // Built by hand because CreateGroup sets no initialisation type. The same request is sent again
  // after the deletion, so both groups have the same members and mode.
  tvapi::DriveGroupCreateRequest create;
  create.add_pd_ids(0);
  create.add_pd_ids(1);
  create.set_mode(tvapi::DGM_RAID1);
  create.set_init_type(tvapi::DGIT_FOREGROUND);
  auto group = [&] {
    tvapi::DriveGroupDescribeRequest request;
    tvapi::DriveGroupDescribeReply reply;
    EXPECT_TRUE(Call(&Public::DriveGroupDescribe, request, &reply).ok());
    return reply.drive_group();
  };
  tvapi::DriveGroupCreateReply created;
  grpc::Status status = Call(&Public::DriveGroupCreate, create, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The deletion has to wait for a position above 0. Sent earlier, it could remove the group
  // before its initialisation had used the drives' queues, and the case would not be exercised.
  ASSERT_TRUE(Eventually([&] { return group().sync_cur_pos() > 0; }));

  tvapi::DriveGroupDeleteRequest remove;
  remove.add_dg_ids(0);
  tvapi::DriveGroupDeleteReply removed;
  ASSERT_TRUE(Call(&Public::DriveGroupDelete, remove, &removed).ok());
  ASSERT_EQ(removed.failed_dgs_size(), 0);

  status = Call(&Public::DriveGroupCreate, create, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The initialisation moves on; the drives stay in service.
  EXPECT_TRUE(Eventually([&] {
    // One reply supplies both the state and the position. Failure also ends the wait, so a broken
    // group is reported at once instead of after the full timeout; the check that follows tells
    // the two outcomes apart.
    tvapi::DriveGroupInfo info = group();
    return info.state() == tvapi::DGS_FAILED || info.sync_cur_pos() > 0;
  }));
  EXPECT_NE(group().state(), tvapi::DGS_FAILED);
  for (const auto& drive : Drives())
    EXPECT_NE(drive.state(), tvapi::PDS_FAILED) << "PD" << drive.pd_id();
  StopEngine();
}

}  // namespace
}  // namespace tolva
