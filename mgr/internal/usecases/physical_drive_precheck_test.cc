/*
 * Exercises PhysicalDrivePrecheck against an in-memory store model, with no engine behind it. Each
 * test fills the model through SetPds and SetDgs, calls a check and compares the status code,
 * where 0 stands for acceptance. Many inputs break two rules at once on purpose, so the expected
 * code also pins the order in which the rules are applied. Small builders supply drives, groups
 * and block devices, which the tests then adjust field by field.
 */
#include "mgr/internal/usecases/physical_drive_precheck.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/usecases/status_codes.h"
#include "mgr/internal/usecases/testing/code_of.h"
#include "mgr/internal/usecases/testing/store_model.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::usecases {
namespace {

using common::BlockDevice;
using entity::DriveGroupEntity;
using entity::PhysicalDriveEntity;
using namespace common;
using testing::CodeOf;

// Path and identifier are derived from the id, so id 5 gives /dev/nvme5 and nqn.pd5. Drives with
// different ids therefore never clash on a device.
PhysicalDriveEntity NvmeDrive(uint64_t uuid, int id, PhysicalDriveState state) {
  PhysicalDriveEntity pd;
  pd.Uuid = uuid;
  pd.Id = id;
  pd.State = state;
  pd.Type = PDT_NVME_PCI;
  pd.DevPath = "/dev/nvme" + std::to_string(id);
  pd.Guid = "nqn.pd" + std::to_string(id);
  pd.SectorNum = 2097152;  // 1 GiB
  return pd;
}

// The group lists no members; a test puts a drive into it by setting the drive's DgUuid to the
// group's uuid.
DriveGroupEntity Raid1Group(uint64_t uuid, int id, DriveGroupState state) {
  DriveGroupEntity dg;
  dg.Uuid = uuid;
  dg.Id = id;
  dg.State = state;
  dg.Mode = DGM_RAID1;
  return dg;
}

// Builds an NVMe-side device by default; the replace test overrides Type to get a SCSI one.
BlockDevice Nd(const std::string& uuid, const std::string& path, uint64_t capacity) {
  BlockDevice bd;
  bd.Uuid = uuid;
  bd.DevPath = path;
  bd.Capacity = capacity;
  bd.Type = TOLVA_ND;
  return bd;
}

class PhysicalDrivePrecheckTest : public ::testing::Test {
 protected:
  // The log writes through the simulated host.
  sim::TestMachine machine;
  // The fixture and the precheck share this model, so changes made by a test are seen by the next
  // check. It must be declared before precheck, which is built from it.
  std::shared_ptr<testing::StoreModel> model = std::make_shared<testing::StoreModel>();
  // The real Windows host can be used here because the prechecks ask it only for RAID arrays,
  // which it answers with a fixed error and no WMI query.
  PhysicalDrivePrecheck precheck{model, std::make_shared<WindowsHostInfo>()};
};

TEST_F(PhysicalDrivePrecheckTest, SourceIsFoundThenRefusedWhileBusyForChangesOnly) {
  model->SetPds({NvmeDrive(11, 1, PDS_ONLINE)});
  EXPECT_EQ(CodeOf(precheck.CheckSource(99, true).err), kPdNotFound);
  // The lookup comes before the busy test, so an unknown uuid gets the same code for reads and
  // changes.
  EXPECT_EQ(CodeOf(precheck.CheckSource(99, false).err), kPdNotFound);
  auto free = precheck.CheckSource(11, false);
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(free.value->Id, 1);

  // The mark is set through the store, and CheckSource must see it on its next lookup.
  ASSERT_TRUE(model->GetPdStore()->MarkBusy(11).ok());
  auto busy = precheck.CheckSource(11, false);
  EXPECT_EQ(CodeOf(busy.err), kBusy);
  EXPECT_EQ(busy.err.Message(), "PD(11) is busy, please try again later");
  auto read = precheck.CheckSource(11, true);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value->IsBusy());
}

TEST_F(PhysicalDrivePrecheckTest, CreateRefusalsInOrderAndAtTheirBoundaries) {
  // Drive 1 holds /dev/nvme1 and the identifier nqn.pd1.
  std::vector<PhysicalDriveEntity> pds = {NvmeDrive(11, 1, PDS_ONLINE)};
  model->SetPds(pds);
  // Tracing nqn.shadow: the fourth device matches by path, and neither its path nor its uuid
  // belongs to a drive, so it is accepted. Had the fifth been picked by uuid, its path /dev/nvme1
  // would make it unavailable.
  std::vector<BlockDevice> bds = {
      Nd("nqn.free", "/dev/nvme5", 1 << 30),
      Nd("nqn.other", "/dev/nvme1", 1 << 30),  // path of drive 1
      Nd("nqn.pd1", "/dev/nvme6", 1 << 30),    // identifier of drive 1
      // Its path is the next device's uuid: a name matches the first in list order.
      Nd("nqn.first", "nqn.shadow", 1 << 30),
      Nd("nqn.shadow", "/dev/nvme1", 1 << 30),
  };
  // The sizes sit on both sides of the minimum, 104857600 bytes or 100 MiB: one byte less is
  // refused, the exact value passes, and 0 means no restriction.
  struct Case {
    std::string device;
    uint64_t size;
    StatusCode code;
  } cases[] = {
      {"", 0, kDeviceNameInvalid},
      {"sda", 0, kDeviceNameInvalid},
      {"/DEV/NVME5", 0, kDeviceNameInvalid},
      {"/dev/nvme9", 0, kDeviceNotFound},
      {"/dev/nvme1", 0, kDeviceUnavailable},
      {"/dev/nvme6", 0, kDeviceUnavailable},
      {"nqn.pd1", 104857599, kDeviceUnavailable},  // unavailable before too small
      {"nqn.shadow", 0, 0},
      {"/dev/nvme5", 0, 0},
      {"nqn.free", 104857599, kPdRestrictedSizeTooSmall},
      {"/dev/nvme5", 104857600, 0},
      {"/dev/nvme5", 1, kPdRestrictedSizeTooSmall},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(precheck.CheckCreate(c.device, c.size, bds)), c.code)
        << c.device << " size " << c.size;
  }
}

TEST_F(PhysicalDrivePrecheckTest, CreateCountsAtMostThirtyTwoDrivesBeforeTheSize) {
  std::vector<PhysicalDriveEntity> pds;
  // Ids 0 to 30 make 31 drives, one below the limit, so one more may be created.
  for (int id = 0; id < 31; ++id) pds.push_back(NvmeDrive(100 + id, id, PDS_UNCONFIGURED_GOOD));
  model->SetPds(pds);
  std::vector<BlockDevice> bds = {Nd("nqn.new", "/dev/nvme99", 1 << 30)};
  EXPECT_TRUE(precheck.CheckCreate("/dev/nvme99", 0, bds).ok());

  // This is the 32nd drive; its uuid and id lie outside the ranges used by the loop.
  pds.push_back(NvmeDrive(200, 40, PDS_UNCONFIGURED_GOOD));
  model->SetPds(pds);
  // Size 1 would be refused as too small as well, so kPdMaxNum shows that the count is checked
  // first.
  Error full = precheck.CheckCreate("/dev/nvme99", 1, bds);
  EXPECT_EQ(CodeOf(full), kPdMaxNum);
  EXPECT_EQ(full.Message(), "already reach allowed max total PD number: 32");
}

TEST_F(PhysicalDrivePrecheckTest, DeleteRefusesMdDrivesThenVanishedThenGroupMembers) {
  model->SetDgs({Raid1Group(500, 0, DGS_OPTIMAL)});
  PhysicalDriveEntity member = NvmeDrive(11, 1, PDS_ONLINE);
  member.DgUuid = 500;
  PhysicalDriveEntity orphan = NvmeDrive(12, 2, PDS_UNCONFIGURED_GOOD);
  orphan.DgUuid = 777;  // names a group that is gone
  PhysicalDriveEntity free = NvmeDrive(13, 3, PDS_UNCONFIGURED_GOOD);
  // The id MdPd0 is what makes this an MD drive. It is also a member of group 500, so kPdIsMd must
  // win over kPdInUse.
  PhysicalDriveEntity md = NvmeDrive(14, MdPd0, PDS_ONLINE);
  md.DgUuid = 500;
  // Deliberately left out of SetPds below, to stand for a drive that has gone since the caller
  // read it.
  PhysicalDriveEntity vanished = NvmeDrive(15, 5, PDS_UNCONFIGURED_GOOD);
  model->SetPds({member, orphan, free, md});

  EXPECT_EQ(CodeOf(precheck.CheckDelete(md)), kPdIsMd);
  // Uuid 16 is not in the model either, which shows that the MD test precedes the lookup.
  EXPECT_EQ(CodeOf(precheck.CheckDelete(NvmeDrive(16, MdPd1, PDS_ONLINE))), kPdIsMd);
  EXPECT_EQ(CodeOf(precheck.CheckDelete(vanished)), kPdNotFound);
  EXPECT_EQ(CodeOf(precheck.CheckDelete(member)), kPdInUse);
  EXPECT_TRUE(precheck.CheckDelete(orphan).ok());
  EXPECT_TRUE(precheck.CheckDelete(free).ok());
}

TEST_F(PhysicalDrivePrecheckTest, CanReplaceOnlyAnUnhealthyMemberOfAnActiveGroup) {
  // Of these three groups only the degraded one counts as active, so failed drives in groups 501
  // and 502 are still refused.
  model->SetDgs({Raid1Group(500, 0, DGS_DEGRADED), Raid1Group(501, 1, DGS_FAILED),
                 Raid1Group(502, 2, DGS_RESCUE)});
  struct Case {
    uint64_t dgUuid;
    PhysicalDriveState state;
    StatusCode code;
  } cases[] = {
      {500, PDS_FAILED, 0},
      {500, PDS_MISSING, 0},
      {500, PDS_ONLINE, kPdCannotReplace},
      {500, PDS_UNCONFIGURED_GOOD, kPdCannotReplace},
      {501, PDS_FAILED, kPdCannotReplace},
      {502, PDS_FAILED, kPdCannotReplace},
      {0, PDS_FAILED, kPdCannotReplace},
  };
  for (const Case& c : cases) {
    PhysicalDriveEntity pd = NvmeDrive(11, 1, c.state);
    pd.DgUuid = c.dgUuid;
    // The check finds the group by the drive's uuid in the model, so each case has to store its
    // drive anew. With dgUuid 0 no group is found.
    model->SetPds({pd});
    EXPECT_EQ(CodeOf(precheck.CheckCanReplace(pd)), c.code)
        << "group " << c.dgUuid << " state " << String(c.state);
  }
}

TEST_F(PhysicalDrivePrecheckTest, ReplaceChecksInOrderKindBeforeSize) {
  model->SetDgs({Raid1Group(500, 0, DGS_DEGRADED)});
  PhysicalDriveEntity failed = NvmeDrive(11, 1, PDS_FAILED);
  failed.DgUuid = 500;
  // The copies keep the failed state and group 500, so they pass CheckCanReplace and reach the
  // device checks. Path and identifier are changed to keep the drives distinct.
  PhysicalDriveEntity scsi = failed;
  scsi.Uuid = 12;
  scsi.Id = 2;
  scsi.Type = PDT_SCSI;
  scsi.DevPath = "/dev/sdb";
  scsi.Guid = "naa.2";
  // Neither NVMe nor SCSI, so it is refused even for a device that is free and large enough.
  PhysicalDriveEntity fake = failed;
  fake.Uuid = 13;
  fake.Id = 3;
  fake.Type = PDT_FAKE;
  fake.DevPath = "/dev/nvme3";
  fake.Guid = "nqn.pd3";
  PhysicalDriveEntity online = failed;
  online.Uuid = 14;
  online.Id = 4;
  online.State = PDS_ONLINE;
  online.DevPath = "/dev/nvme4";
  online.Guid = "nqn.pd4";
  model->SetPds({failed, scsi, fake, online});

  // The drive's 1 GiB, 1073741824 bytes, is the boundary: nqn.exact matches it and nqn.small has
  // 1073741823.
  const uint64_t size = failed.Size();
  BlockDevice sd = Nd("naa.new", "/dev/sdc", size);
  sd.Type = TOLVA_SD;
  std::vector<BlockDevice> bds = {
      Nd("nqn.exact", "/dev/nvme7", size), Nd("nqn.small", "/dev/nvme8", size - 1), sd,
      Nd("nqn.pd4", "/dev/nvme9", size),  // already drive 4
  };
  // The rows follow the order of the rules: replaceable at all, name, lookup, availability, kind,
  // size. The last two rows are accepted, one addressed by path and one by uuid.
  struct Case {
    const PhysicalDriveEntity* pd;
    std::string device;
    StatusCode code;
  } cases[] = {
      {&online, "bogus", kPdCannotReplace},  // not replaceable before a bad name
      {&failed, "bogus", kDeviceNameInvalid},
      {&failed, "/dev/nvme42", kDeviceNotFound},
      {&failed, "/dev/nvme9", kDeviceUnavailable},
      {&failed, "/dev/sdc", kPdReplaceTypeMismatch},
      {&scsi, "/dev/nvme7", kPdReplaceTypeMismatch},
      {&fake, "/dev/nvme7", kPdCannotReplace},
      {&failed, "nqn.small", kPdCannotReplace},  // one byte smaller
      {&failed, "/dev/nvme7", 0},
      {&scsi, "naa.new", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(precheck.CheckReplace(*c.pd, c.device, bds)), c.code)
        << "drive " << c.pd->Id << " by " << c.device;
  }
}

TEST_F(PhysicalDrivePrecheckTest, ReplacingAnMdDriveNeedsItsArraysWhichWindowsCannotRead) {
  DriveGroupEntity md = Raid1Group(800, MdDg0, DGS_DEGRADED);
  model->SetDgs({md});
  PhysicalDriveEntity pd = NvmeDrive(32, MdPd0, PDS_FAILED);
  pd.DgUuid = 800;
  pd.Guid = "nqn.md0";
  model->SetPds({pd});
  // The new device is present and free, so kDeviceNotFound here refers to the drive's own device,
  // nqn.md0, which the list lacks.
  std::vector<BlockDevice> without = {Nd("nqn.new", "/dev/nvme7", pd.Size())};
  EXPECT_EQ(CodeOf(precheck.CheckReplace(pd, "/dev/nvme7", without)), kDeviceNotFound);
  std::vector<BlockDevice> with = without;
  with.push_back(Nd("nqn.md0", "/dev/nvme3", pd.Size()));
  // With its own device listed, the check gets as far as the host, whose "not supported" error
  // becomes kDeviceNoMd.
  EXPECT_EQ(CodeOf(precheck.CheckReplace(pd, "/dev/nvme7", with)), kDeviceNoMd);
}

TEST_F(PhysicalDrivePrecheckTest, HotspareLocateAndGlobalChecks) {
  // State and global flag are set so that an ordinary drive would pass all three checks, leaving
  // the MD rule as the only reason to refuse.
  PhysicalDriveEntity md = NvmeDrive(32, MdPd1, PDS_UNCONFIGURED_GOOD);
  md.GlobalHotspare = true;
  EXPECT_EQ(CodeOf(precheck.CheckLocate(md)), kPdIsMd);
  EXPECT_EQ(CodeOf(precheck.CheckSetHotspare(md)), kPdIsMd);
  EXPECT_EQ(CodeOf(precheck.CheckUnsetGlobalHotspare(md)), kPdIsMd);
  // Locating does not depend on state, so a failed drive is accepted.
  EXPECT_TRUE(precheck.CheckLocate(NvmeDrive(1, 1, PDS_FAILED)).ok());

  struct Case {
    PhysicalDriveState state;
    StatusCode code;
  } hotspare[] = {
      {PDS_UNCONFIGURED_GOOD, 0},
      {PDS_ONLINE, kPdInUse},
      {PDS_UNCONFIGURED_BAD, kPdHotspareState},
      {PDS_FAILED, kPdHotspareState},
      {PDS_REBUILD, kPdHotspareState},
  };
  for (const Case& c : hotspare) {
    EXPECT_EQ(CodeOf(precheck.CheckSetHotspare(NvmeDrive(1, 1, c.state))), c.code)
        << String(c.state);
  }

  PhysicalDriveEntity global = NvmeDrive(1, 1, PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(CodeOf(precheck.CheckUnsetGlobalHotspare(global)), kPdHotspareState);
  global.HotspareDgUuids = {500};  // dedicated only
  EXPECT_EQ(CodeOf(precheck.CheckUnsetGlobalHotspare(global)), kPdHotspareState);
  global.GlobalHotspare = true;
  EXPECT_TRUE(precheck.CheckUnsetGlobalHotspare(global).ok());
}

TEST_F(PhysicalDrivePrecheckTest, MarkerRefusalTableCoversEveryStateAndMarker) {
  // Ten states against five markers give 50 combinations, each checked below.
  const PhysicalDriveState states[] = {
      PDS_UNKNOWN, PDS_ONLINE,  PDS_HOTSPARE,          PDS_FAILED,           PDS_OFFLINE,
      PDS_REBUILD, PDS_MISSING, PDS_UNCONFIGURED_GOOD, PDS_UNCONFIGURED_BAD, PDS_REBUILD_PENDING,
  };
  struct Row {
    PhysicalDriveMarker marker;
    std::vector<PhysicalDriveState> refused;
  } table[] = {
      {PDM_UNKNOWN, {}},
      {PDM_OFFLINE, {PDS_OFFLINE}},
      {PDM_ONLINE,
       {PDS_ONLINE, PDS_FAILED, PDS_REBUILD, PDS_UNCONFIGURED_GOOD, PDS_UNCONFIGURED_BAD}},
      {PDM_BAD, {PDS_FAILED, PDS_OFFLINE, PDS_UNCONFIGURED_BAD}},
      {PDM_GOOD, {PDS_ONLINE, PDS_OFFLINE, PDS_REBUILD, PDS_UNCONFIGURED_GOOD}},
  };
  for (const Row& row : table) {
    for (PhysicalDriveState state : states) {
      // A state missing from the row must be accepted, so the table catches a refusal too many as
      // well as one too few.
      bool refused = std::find(row.refused.begin(), row.refused.end(), state) != row.refused.end();
      EXPECT_EQ(CodeOf(precheck.CheckMarker(NvmeDrive(1, 1, state), row.marker)),
                refused ? kPdMarkerState : 0)
          << String(row.marker) << " on " << String(state);
    }
  }
  // An ordinary missing drive may be marked online, so this refusal can come only from the MD
  // rule.
  EXPECT_EQ(CodeOf(precheck.CheckMarker(NvmeDrive(32, MdPd0, PDS_MISSING), PDM_ONLINE)), kPdIsMd);
}

}  // namespace
}  // namespace tolvamgr::usecases
