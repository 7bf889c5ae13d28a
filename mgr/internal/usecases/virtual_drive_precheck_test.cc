/*
 * Runs the drive and controller prechecks against a StoreModel and compares the answers through
 * CodeOf, where 0 stands for no error. Tests that need a lookup fill the model first; the others
 * hand built entities straight to a check. Many inputs break two rules at once, which pins the
 * order of the tests inside a check as well as their codes. The last test stands apart from the
 * fixture and covers checkDeviceName.
 */
#include "mgr/internal/usecases/virtual_drive_precheck.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/usecases/device_name.h"
#include "mgr/internal/usecases/status_codes.h"
#include "mgr/internal/usecases/testing/code_of.h"
#include "mgr/internal/usecases/testing/store_model.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::usecases {
namespace {

using entity::DriveGroupEntity;
using entity::VirtualDriveEntity;
using namespace common;
using testing::CodeOf;

// A group that meets the group rules for a cache: optimal state and all SSD. Tests start from it
// and spoil one field at a time.
DriveGroupEntity SsdGroup(uint64_t uuid, int id) {
  DriveGroupEntity dg;
  dg.Uuid = uuid;
  dg.Id = id;
  dg.State = DGS_OPTIMAL;
  dg.Mode = DGM_RAID5;
  dg.AllSsd = true;
  dg.Nqn = "nqn.dg" + std::to_string(id);
  return dg;
}

// The drive gets its own copy of the group, so a test can edit vd.DriveGroup without touching dg
// or drives built by other calls. Its size is exactly the smallest a cache may have.
VirtualDriveEntity Vd(uint64_t uuid, int id, const DriveGroupEntity& dg) {
  VirtualDriveEntity vd;
  vd.Uuid = uuid;
  vd.Id = id;
  vd.DgUuid = dg.Uuid;
  vd.DgId = dg.Id;
  vd.BlockNum = 1 << 18;  // 1 GiB at stripe shift 0
  vd.DriveGroup = std::make_shared<DriveGroupEntity>(dg);
  return vd;
}

entity::ExportTargetEntity Et(uint64_t uuid, int id) {
  entity::ExportTargetEntity et;
  et.Uuid = uuid;
  et.Id = id;
  return et;
}

class VirtualDrivePrecheckTest : public ::testing::Test {
 protected:
  // The log writes through the simulated host.
  sim::TestMachine machine;
  // Declared before the prechecks because members are initialised in order and both take it. They
  // share this one model, so what a test sets later is seen by their lookups.
  std::shared_ptr<testing::StoreModel> model = std::make_shared<testing::StoreModel>();
  VirtualDrivePrecheck precheck{model};
  ControllerPrecheck cxPrecheck{model};
};

TEST_F(VirtualDrivePrecheckTest, SourceIsAttachedAndRefusedWhileBusyForChangesOnly) {
  DriveGroupEntity dg = SsdGroup(500, 2);
  model->SetDgs({dg});
  model->SetVds({Vd(70, 3, dg)});
  // No drive 71 is in the model.
  EXPECT_EQ(CodeOf(precheck.CheckSource(71, false).err), kVdNotFound);
  auto found = precheck.CheckSource(70, false);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found.value->DriveGroup);
  // Vd() leaves Nqn unset, so this value is made on the way through the store: the group's name,
  // then the group id 2 and drive id 3.
  EXPECT_EQ(found.value->Nqn, "nqn.dg2:dg2vd3");
  // Busy is set in the store, so the drive has to be looked up again to see it.
  ASSERT_TRUE(model->GetVdStore()->MarkBusy(70).ok());
  auto busy = precheck.CheckSource(70, false);
  EXPECT_EQ(CodeOf(busy.err), kBusy);
  EXPECT_EQ(busy.err.Message(), "VD(70) is busy, please try again later");
  EXPECT_TRUE(precheck.CheckSource(70, true).ok());
}

TEST_F(VirtualDrivePrecheckTest, CreateChecksMdThenSpaceThenMoreThanEightDrives) {
  DriveGroupEntity dg = SsdGroup(500, 0);
  dg.Free = 4096;
  std::vector<VirtualDriveEntity> eight;
  for (int id = 0; id < 8; ++id) eight.push_back(Vd(100 + id, id, dg));
  model->SetDgs({dg});
  model->SetVds(eight);
  // The group already holds eight drives, and the precheck still lets the request through.
  EXPECT_TRUE(precheck.CheckCreate(dg, 0, "").ok());
  EXPECT_TRUE(precheck.CheckCreate(dg, 4096, "").ok());
  EXPECT_EQ(CodeOf(precheck.CheckCreate(dg, 4097, "")), kVdNoSpace);
  DriveGroupEntity md = dg;
  md.Id = MdDg0;
  // The request is too large as well, which shows that the MD test comes before the space test.
  EXPECT_EQ(CodeOf(precheck.CheckCreate(md, 4097, "")), kDgIsMd);

  // The ninth drive takes the group over the limit. A size of 0 then reaches the count, while 4097
  // still fails on space first.
  eight.push_back(Vd(200, 8, dg));
  model->SetVds(eight);
  EXPECT_EQ(CodeOf(precheck.CheckCreate(dg, 0, "")), kVdMaxNum);
  EXPECT_EQ(CodeOf(precheck.CheckCreate(dg, 4097, "")), kVdNoSpace);
  // The model holds no drives for group 501, and a size of 0 fits any free space, so neither limit
  // applies.
  DriveGroupEntity none = SsdGroup(501, 1);
  EXPECT_TRUE(precheck.CheckCreate(none, 0, "").ok());
}

TEST_F(VirtualDrivePrecheckTest, DeleteExportAndUnexport) {
  DriveGroupEntity dg = SsdGroup(500, 0);
  model->SetEts({Et(40, 0), Et(41, 1)});
  VirtualDriveEntity plain = Vd(70, 0, dg);
  VirtualDriveEntity exported = plain;
  exported.ExportTargets = {std::make_shared<entity::ExportTargetEntity>(Et(40, 0))};
  VirtualDriveEntity cached = plain;
  cached.CacheUuid = 71;
  VirtualDriveEntity backed = plain;
  backed.BackendUuid = 72;
  // Both exported and MD, so the checks below show that MD is answered first.
  VirtualDriveEntity md = exported;
  md.DgId = MdDg0;

  EXPECT_TRUE(precheck.CheckDelete(plain).ok());
  for (const auto* vd : {&exported, &cached, &backed}) {
    EXPECT_EQ(CodeOf(precheck.CheckDelete(*vd)), kVdInUse);
  }
  EXPECT_EQ(CodeOf(precheck.CheckDelete(md)), kVdIsMd);

  EXPECT_TRUE(precheck.CheckExport(plain, {}).ok());
  EXPECT_TRUE(precheck.CheckExport(exported, {41}).ok());
  // Target 41 is free, but 40 already has the drive, so the second entry refuses the whole list.
  EXPECT_EQ(CodeOf(precheck.CheckExport(exported, {41, 40})), kVdAlreadyExported);
  EXPECT_EQ(CodeOf(precheck.CheckExport(md, {41})), kVdIsMd);

  EXPECT_TRUE(precheck.CheckUnexport(plain, {}).ok());
  EXPECT_TRUE(precheck.CheckUnexport(exported, {40}).ok());
  // Target 40 passes; 41 exists but doesn't have the drive.
  EXPECT_EQ(CodeOf(precheck.CheckUnexport(exported, {40, 41})), kVdNotExported);
  // Per uuid the unknown target is told before the missing export.
  EXPECT_EQ(CodeOf(precheck.CheckUnexport(exported, {99, 41})), kEtNotFound);
  EXPECT_EQ(CodeOf(precheck.CheckUnexport(exported, {41, 99})), kVdNotExported);
  // Target 99 is unknown too, yet the MD refusal comes before any target is looked up.
  EXPECT_EQ(CodeOf(precheck.CheckUnexport(md, {99})), kVdIsMd);
}

TEST_F(VirtualDrivePrecheckTest, CacheSizeComesFromBlocksAndTheStripeShift) {
  EXPECT_EQ(virtualDriveBytes(1, 0), 4096u);
  // Stripe shift 2 gives a total shift of 2 + 12 = 14.
  EXPECT_EQ(virtualDriveBytes(3, 2), 3u << 14);
  // 51 + 12 = 63 is the largest shift that keeps a bit; 52 reaches 64 and answers 0.
  EXPECT_EQ(virtualDriveBytes(1, 51), uint64_t{1} << 63);
  EXPECT_EQ(virtualDriveBytes(1, 52), 0u);
  EXPECT_EQ(virtualDriveBytes(1, 4000), 0u);
}

TEST_F(VirtualDrivePrecheckTest, CacheChecks) {
  DriveGroupEntity ssd = SsdGroup(500, 0);
  DriveGroupEntity other = SsdGroup(501, 1);
  VirtualDriveEntity src = Vd(70, 0, ssd);
  using Edit = std::function<void(VirtualDriveEntity&)>;
  // Each row makes one edit to a drive that passes all three checks, then lists the code expected
  // from each. The checks differ on purpose: sharing a group with `src` matters only to beTarget,
  // an SPDK bdev only to canAdd, and an MD drive gets kVdCannotBeCache from canBe but kVdIsMd from
  // the other two.
  struct Case {
    const char* what;
    Edit edit;
    StatusCode beTarget;  // as cache of `src`
    StatusCode canBe;
    StatusCode canAdd;
  } cases[] = {
      {"fits", [](auto&) {}, 0, 0, 0},
      {"exactly 1 GiB", [](auto& vd) { vd.BlockNum = 1 << 18; }, 0, 0, 0},
      {"one block smaller", [](auto& vd) { vd.BlockNum = (1 << 18) - 1; }, kVdCannotBeCache,
       kVdCannotBeCache, 0},
      {"a quarter with stripe shift 2",
       [](auto& vd) {
         // A quarter of the blocks, each four times as large: 65536 << 14 is again 1 GiB.
         vd.BlockNum = 1 << 16;
         vd.DriveGroup->StripShift = 2;
       },
       0, 0, 0},
      {"same group", [&](auto& vd) { vd.DgUuid = src.DgUuid; }, kVdCannotBeCache, 0, 0},
      {"has a cache", [](auto& vd) { vd.CacheUuid = 9; }, kVdCannotBeCache, kVdCannotBeCache,
       kVdCannotAddCache},
      {"has a backend", [](auto& vd) { vd.BackendUuid = 9; }, kVdCannotBeCache, kVdCannotBeCache,
       kVdCannotAddCache},
      {"exported",
       [](auto& vd) { vd.ExportTargets = {std::make_shared<entity::ExportTargetEntity>()}; },
       kVdCannotBeCache, kVdCannotBeCache, kVdCannotAddCache},
      {"group not all ssd", [](auto& vd) { vd.DriveGroup->AllSsd = false; }, kVdCannotBeCache,
       kVdCannotBeCache, 0},
      {"group failed", [](auto& vd) { vd.DriveGroup->State = DGS_FAILED; }, kVdCannotBeCache,
       kVdCannotBeCache, kVdCannotAddCache},
      {"group spdk bdev", [](auto& vd) { vd.DriveGroup->SpdkBdev = true; }, 0, 0,
       kVdCannotAddCache},
      {"md group", [](auto& vd) { vd.DgId = MdDg0; }, kVdIsMd, kVdCannotBeCache, kVdIsMd},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so one row's edit to the drive or its group can't leak into the
    // next. Its group 501 differs from the 500 of `src`.
    VirtualDriveEntity vd = Vd(80, 0, other);
    c.edit(vd);
    EXPECT_EQ(CodeOf(precheck.CheckBeTargetCache(src, vd)), c.beTarget) << c.what;
    EXPECT_EQ(CodeOf(precheck.CheckCanBeCache(vd)), c.canBe) << c.what;
    EXPECT_EQ(CodeOf(precheck.CheckCanAddCache(vd)), c.canAdd) << c.what;
  }
  VirtualDriveEntity mdSrc = src;
  // Changing DgId alone makes it an MD drive; the attached group stays as it was.
  mdSrc.DgId = MdDg0;
  EXPECT_EQ(CodeOf(precheck.CheckBeTargetCache(mdSrc, Vd(80, 0, other))), kVdIsMd);
  EXPECT_EQ(CodeOf(precheck.CheckRemoveCache(mdSrc)), kVdIsMd);
  EXPECT_TRUE(precheck.CheckRemoveCache(src).ok());
}

TEST_F(VirtualDrivePrecheckTest, IndirectionUnitZeroOnlyOnParityGroupsOfMixedDrives) {
  // Zero passes only with RAID5 or RAID6 and a group that is not all SSD. The last row breaks both
  // conditions and still passes, because its unit is not zero.
  struct Case {
    DriveGroupMode mode;
    bool allSsd;
    uint64_t iu;
    StatusCode code;
  } cases[] = {
      {DGM_RAID5, false, 0, 0},
      {DGM_RAID6, false, 0, 0},
      {DGM_RAID5, true, 0, kVdIuNotAllowed},
      {DGM_RAID1, false, 0, kVdIuNotAllowed},
      {DGM_RAID1, true, 4096, 0},
  };
  for (const Case& c : cases) {
    DriveGroupEntity dg = SsdGroup(500, 0);
    dg.Mode = c.mode;
    dg.AllSsd = c.allSsd;
    EXPECT_EQ(CodeOf(precheck.CheckSetIU(Vd(70, 0, dg), c.iu)), c.code)
        << String(c.mode) << " all ssd " << c.allSsd << " iu " << c.iu;
  }
  // The three checks of an added cache run in order.
  DriveGroupEntity mixed = SsdGroup(500, 0);
  // With RAID5 from SsdGroup, this lets a unit of 0 pass, so the small cache is the only thing
  // left to refuse.
  mixed.AllSsd = false;
  VirtualDriveEntity src = Vd(70, 0, mixed);
  VirtualDriveEntity small = Vd(80, 0, SsdGroup(501, 1));
  // One block is 4096 bytes, far below the 1 GiB minimum.
  small.BlockNum = 1;
  EXPECT_EQ(CodeOf(precheck.CheckAddCache(src, small, 0)), kVdCannotBeCache);
  // From here each edit adds a failure for an earlier check while the later ones stay, so the
  // changing code shows which check runs first.
  src.DriveGroup->Mode = DGM_RAID1;
  EXPECT_EQ(CodeOf(precheck.CheckAddCache(src, small, 0)), kVdIuNotAllowed);
  src.CacheUuid = 9;
  EXPECT_EQ(CodeOf(precheck.CheckAddCache(src, small, 0)), kVdCannotAddCache);
}

TEST_F(VirtualDrivePrecheckTest, DriveWhoseGroupIsUnknownIsRefusedWithAText) {
  VirtualDriveEntity lost = Vd(70, 0, SsdGroup(500, 0));
  lost.DriveGroup = nullptr;
  // Serves as the source in CheckBeTargetCache. Its group uuid 501 differs from 500, so the
  // same-group test passes and the missing group is reached.
  VirtualDriveEntity cache = Vd(80, 0, SsdGroup(501, 1));
  for (const Error& err :
       {precheck.CheckCanAddCache(lost), precheck.CheckSetIU(lost, 0),
        precheck.CheckCanBeCache(lost), precheck.CheckBeTargetCache(cache, lost)}) {
    EXPECT_EQ(CodeOf(err), kGeneralError);
    EXPECT_EQ(err.Message(), "the drive group of VD(70) is not known, please try again later");
  }
  // Only a unit of 0 needs the group.
  EXPECT_TRUE(precheck.CheckSetIU(lost, 4096).ok());
}

TEST_F(VirtualDrivePrecheckTest, ControllerSourceAndStates) {
  entity::ControllerEntity cx;
  cx.Uuid = 60;
  model->SetCxs({cx});
  EXPECT_EQ(CodeOf(cxPrecheck.CheckSource(61, true).err), kCxNotFound);
  EXPECT_TRUE(cxPrecheck.CheckSource(60, false).ok());
  // Marks the stored controller, not the local `cx`, so only the lookups below see it as busy.
  ASSERT_TRUE(model->GetCxStore()->MarkBusy(60).ok());
  auto busy = cxPrecheck.CheckSource(60, false);
  EXPECT_EQ(CodeOf(busy.err), kBusy);
  EXPECT_EQ(busy.err.Message(), "CX(60) is busy, please try again later");
  EXPECT_TRUE(cxPrecheck.CheckSource(60, true).ok());

  // The state checks read just the entity passed in, so the loop edits the local `cx` and leaves
  // the model alone. Missing and failed controllers can be neither enabled nor disabled.
  struct Case {
    ControllerState state;
    StatusCode enable, disable;
  } cases[] = {
      {CTS_INIT, kCxCannotEnable, 0},
      {CTS_ONLINE, kCxCannotEnable, 0},
      {CTS_OFFLINE, 0, kCxCannotDisable},
      {CTS_MISSING, kCxCannotEnable, kCxCannotDisable},
      {CTS_FAILED, kCxCannotEnable, kCxCannotDisable},
  };
  for (const Case& c : cases) {
    cx.State = c.state;
    EXPECT_EQ(CodeOf(cxPrecheck.CheckEnable(cx)), c.enable) << String(c.state);
    EXPECT_EQ(CodeOf(cxPrecheck.CheckDisable(cx)), c.disable) << String(c.state);
  }
}

TEST(DeviceNameTest, NinePrefixesByteWiseAndCaseSensitive) {
  // An empty error means the name is accepted. A bare prefix such as "/dev/sd" is enough, but it
  // must stand at the very start in the exact case: a leading space or "NQN." is refused. The raw
  // strings keep the backslashes as they are, so the row with one leading backslash fewer is
  // really a different name.
  struct Case {
    std::string device;
    std::string error;
  } cases[] = {
      {"", "device shouldn't be empty"},
      {"/dev/nvme", ""},
      {"/dev/nvme0n1", ""},
      {"/dev/sd", ""},
      {"/dev/sdb", ""},
      {"tolva.blk:x", ""},
      {"t10.", ""},
      {"naa.5000", ""},
      {"nqn.2014-08.org", ""},
      {"uuid.1", ""},
      {"eui.1", ""},
      {R"(\\?\scsi#disk&ven_nvme&prod_x)", ""},
      {R"(\\?\SCSI#DISK&VEN_NVME)", R"(unrecognized device name: \\?\SCSI#DISK&VEN_NVME)"},
      {R"(\?\scsi#disk&ven_nvme)", R"(unrecognized device name: \?\scsi#disk&ven_nvme)"},
      {"NQN.x", "unrecognized device name: NQN.x"},
      {"/dev/nvm", "unrecognized device name: /dev/nvm"},
      {" /dev/sda", "unrecognized device name:  /dev/sda"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkDeviceName(c.device).Message(), c.error) << c.device;
  }
}

}  // namespace
}  // namespace tolvamgr::usecases
