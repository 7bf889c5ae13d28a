/*
 * Runs the checks against an in-memory model and compares the answer code, where 0 stands for no
 * error. The tables of cases start from an entity or request, change a detail and expect one code,
 * with limits tried on both sides. Cases that break two rules at once pin down which refusal comes
 * first. Checks that take a group or drive get it built directly, while CheckSource, the group
 * count and MD import read what SetDgs and SetPds have stored. Array comparison needs ArrayHost,
 * as the fixture's own host is the Windows one.
 */
#include "mgr/internal/usecases/drive_group_precheck.h"

#include <functional>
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
using entity::PhysicalDriveRef;
using namespace common;
using testing::CodeOf;

// The path comes from the id, so drives with different ids have different paths. The drive belongs
// to no group until a test sets DgUuid.
PhysicalDriveEntity Pd(uint64_t uuid, int id, PhysicalDriveState state, uint64_t sectors) {
  PhysicalDriveEntity pd;
  pd.Uuid = uuid;
  pd.Id = id;
  pd.State = state;
  pd.Type = PDT_NVME_PCI;
  pd.SectorNum = sectors;
  pd.DevPath = "/dev/nvme" + std::to_string(id);
  return pd;
}

// Points to a copy, so a change through the reference leaves the drive passed in as it was.
PhysicalDriveRef Ref(const PhysicalDriveEntity& pd) {
  return std::make_shared<PhysicalDriveEntity>(pd);
}

// An optimal RAID5 group; passing MdDg0 as the id is what makes it the MD group.
DriveGroupEntity Dg(uint64_t uuid, int id) {
  DriveGroupEntity dg;
  dg.Uuid = uuid;
  dg.Id = id;
  dg.State = DGS_OPTIMAL;
  dg.Mode = DGM_RAID5;
  return dg;
}

// Every drive of `count` healthy drives of `sectors` each.
std::vector<PhysicalDriveRef> Drives(size_t count, uint64_t sectors = 2097152) {
  std::vector<PhysicalDriveRef> pds;
  for (size_t i = 0; i < count; ++i) {
    // The default of 2097152 sectors of 512 bytes is 1 GiB, above both size limits, so a test of
    // the member count is not refused for size.
    pds.push_back(Ref(Pd(100 + i, static_cast<int>(i), PDS_UNCONFIGURED_GOOD, sectors)));
  }
  return pds;
}

// A Linux host whose drives carry the arrays the test gives them; the Windows host has none
// to read, so the array comparisons are only reachable through a host that answers them.
class ArrayHost : public HostInfo {
 public:
  ServerInfo GetServerInfo() const override { return server; }
  Result<std::string> GetEFIPartition(const BlockDevice& bd) const override {
    // A path without an entry is a failed read; an entry with an empty string is a table without
    // an EFI partition.
    auto it = efi.find(bd.DevPath);
    if (it == efi.end()) return {{}, NewError("not found")};
    return {it->second, {}};
  }
  Result<std::vector<MDDrive>> GetMdDrives(const BlockDevice& bd) const override {
    // The same split: no entry fails the read, while an empty vector is a drive that was read and
    // has no arrays.
    auto it = arrays.find(bd.DevPath);
    if (it == arrays.end()) return {{}, NewError("no md")};
    return {it->second, {}};
  }

  // Public, so a test can change the host's answers between two calls on the same precheck.
  ServerInfo server{"", "", "debian"};
  std::map<std::string, std::string> efi;
  std::map<std::string, std::vector<MDDrive>> arrays;
};

// GoogleTest builds a new fixture for each test, so groups and drives stored by one do not reach
// the next.
class DriveGroupPrecheckTest : public ::testing::Test {
 protected:
  // The log writes through the simulated host.
  sim::TestMachine machine;
  std::shared_ptr<testing::StoreModel> model = std::make_shared<testing::StoreModel>();
  // Must stay below `model`, since members are initialised in the order of their declaration and
  // this one is built from it.
  DriveGroupPrecheck precheck{model, std::make_shared<WindowsHostInfo>()};
};

TEST_F(DriveGroupPrecheckTest, SourceIsAttachedAndRefusedWhileBusyForChangesOnly) {
  DriveGroupEntity dg = Dg(500, 0);
  // The group names its members by uuid only; the count of 2 below shows that CheckSource has
  // attached the drives.
  dg.PdUuids = {11, 12};
  model->SetDgs({dg});
  model->SetPds({Pd(11, 1, PDS_ONLINE, 100), Pd(12, 2, PDS_ONLINE, 100)});
  // Being read-only does not help a group that is not in the model.
  EXPECT_EQ(CodeOf(precheck.CheckSource(501, true).err), kDgNotFound);
  auto found = precheck.CheckSource(500, false);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value->PhysicalDrives.size(), 2u);

  // The mark is set in the store, because the local `dg` was copied when the list was made and no
  // longer matters.
  ASSERT_TRUE(model->GetDgStore()->MarkBusy(500).ok());
  auto busy = precheck.CheckSource(500, false);
  EXPECT_EQ(CodeOf(busy.err), kBusy);
  EXPECT_EQ(busy.err.Message(), "DG(500) is busy, please try again later");
  EXPECT_TRUE(precheck.CheckSource(500, true).ok());
}

TEST_F(DriveGroupPrecheckTest, CreateChecksStripThenJournalThenGroupCount) {
  struct Case {
    DriveGroupMode mode;
    int strip;
    bool journal;
    StatusCode code;
  } cases[] = {
      {DGM_RAID0, 0, false, 0},
      {DGM_RAID1, 0, false, 0},
      {DGM_RAID5, 0, false, 0},
      {DGM_RAID0, 64, false, 0},
      {DGM_RAID10, 64, false, 0},
      {DGM_RAID5, 64, false, kDgStripSizeMode},
      {DGM_RAID1, 8, true, kDgStripSizeMode},  // strip before journal
      {DGM_RAID1, 0, true, kDgJournalMode},
      {DGM_RAID10, 0, true, kDgJournalMode},
      {DGM_RAID5, 0, true, 0},
      {DGM_RAID6, 0, true, 0},
  };
  // Three ordinary groups and the MD group: one more may come.
  model->SetDgs({Dg(1, 0), Dg(2, 1), Dg(3, 2), Dg(8, MdDg0)});
  // The model stays one below the limit here, or the cases that expect 0 would be answered with
  // kDgMaxNum.
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(precheck.CheckCreate(c.mode, c.strip, c.journal)), c.code)
        << String(c.mode) << " strip " << c.strip << " journal " << c.journal;
  }
  // The fourth ordinary group reaches the limit; the MD group was there before and did not count.
  model->SetDgs({Dg(1, 0), Dg(2, 1), Dg(3, 2), Dg(4, 3), Dg(8, MdDg0)});
  EXPECT_EQ(CodeOf(precheck.CheckCreate(DGM_RAID5, 0, false)), kDgMaxNum);
  // Both rules are broken now, and the strip size is told before the group count.
  EXPECT_EQ(CodeOf(precheck.CheckCreate(DGM_RAID5, 64, false)), kDgStripSizeMode);
}

// Each level is tried just below its minimum and at it. RAID10 also gets 3, which is above the
// minimum but odd.
TEST_F(DriveGroupPrecheckTest, CreateTargetsCountPerLevelOnBothSides) {
  struct Case {
    DriveGroupMode mode;
    size_t count;
    StatusCode code;
  } cases[] = {
      {DGM_RAID0, 0, kDgTooFewPds},  {DGM_RAID0, 1, 0},
      {DGM_RAID1, 1, kDgTooFewPds},  {DGM_RAID1, 2, 0},
      {DGM_RAID10, 1, kDgTooFewPds}, {DGM_RAID10, 2, 0},
      {DGM_RAID10, 3, kDgTooFewPds}, {DGM_RAID10, 4, 0},
      {DGM_RAID5, 2, kDgTooFewPds},  {DGM_RAID5, 3, 0},
      {DGM_RAID6, 3, kDgTooFewPds},  {DGM_RAID6, 4, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(precheck.CheckCreatePDTargets(c.mode, Drives(c.count), false)), c.code)
        << String(c.mode) << " of " << c.count;
  }
}

TEST_F(DriveGroupPrecheckTest, CreateTargetsRefuseUnusableMembersBeforeSmallOnes) {
  using Edit = std::function<void(PhysicalDriveEntity&)>;
  struct Case {
    const char* what;
    Edit edit;
    StatusCode code;
  } cases[] = {
      {"online member of another group", [](auto& pd) { pd.State = PDS_ONLINE; }, 0},
      {"global hot spare", [](auto& pd) { pd.GlobalHotspare = true; }, kDgPdNotUsable},
      {"dedicated hot spare", [](auto& pd) { pd.HotspareDgUuids = {7}; }, kDgPdNotUsable},
      {"md member", [](auto& pd) { pd.Id = MdPd1; }, kDgPdNotUsable},
      {"failed", [](auto& pd) { pd.State = PDS_FAILED; }, kDgPdNotUsable},
      {"unconfigured bad", [](auto& pd) { pd.State = PDS_UNCONFIGURED_BAD; }, kDgPdNotUsable},
      {"failed and tiny",
       [](auto& pd) {
         // Breaks two rules at once; the state must win over the size.
         pd.State = PDS_FAILED;
         pd.SectorNum = 1;
       },
       kDgPdNotUsable},
  };
  for (const Case& c : cases) {
    // Only the last of three drives is changed, so the refusal shows that the whole list is looked
    // at.
    std::vector<PhysicalDriveRef> pds = Drives(3);
    c.edit(*pds[2]);
    EXPECT_EQ(CodeOf(precheck.CheckCreatePDTargets(DGM_RAID5, pds, false)), c.code) << c.what;
  }
  // Too few members is told before an unusable one.
  std::vector<PhysicalDriveRef> two = Drives(2);
  // Two drives are short of the three that RAID5 needs, so the spare among them is not reached.
  two[0]->GlobalHotspare = true;
  EXPECT_EQ(CodeOf(precheck.CheckCreatePDTargets(DGM_RAID5, two, false)), kDgTooFewPds);
}

TEST_F(DriveGroupPrecheckTest, CreateTargetsSmallestMemberAgainstBothLimits) {
  // The limits are in bytes and the drives in sectors: 100 MiB is 104857600 / 512 = 204800
  // sectors, and 635 MiB is 1300480. One sector less must be refused.
  const uint64_t plain = MinPdReservedSize / 512;           // 100 MiB in sectors
  const uint64_t journal = MinJournalDgReservedSize / 512;  // 635 MiB in sectors
  struct Case {
    uint64_t smallest;
    bool journal;
    StatusCode code;
  } cases[] = {
      {plain, false, 0},
      {plain - 1, false, kDgPdTooSmall},
      {journal, true, 0},
      {journal - 1, true, kDgPdTooSmall},
      {plain, true, kDgPdTooSmall},
      // A member that reports no sectors is refused; the service goes on.
      {0, false, kDgPdTooSmall},
      {0, true, kDgPdTooSmall},
  };
  for (const Case& c : cases) {
    // The other three drives have four times the journal limit, so only the changed one can cause
    // a refusal. It stands second, so looking at the first alone would miss it.
    std::vector<PhysicalDriveRef> pds = Drives(4, journal * 4);
    pds[1]->SectorNum = c.smallest;
    EXPECT_EQ(CodeOf(precheck.CheckCreatePDTargets(DGM_RAID6, pds, c.journal)), c.code)
        << c.smallest << " sectors, journal " << c.journal;
  }
}

// Each case is put to both checks: a drive that can become a spare is not yet one to release, and
// the reverse.
TEST_F(DriveGroupPrecheckTest, HotspareSetAndUnset) {
  DriveGroupEntity dg = Dg(500, 0);
  // Members of 1000 and 900 sectors make 900 the least size of a spare.
  dg.PhysicalDrives = {Ref(Pd(11, 1, PDS_ONLINE, 1000)), Ref(Pd(12, 2, PDS_ONLINE, 900))};
  dg.Hotspares = {20};
  DriveGroupEntity md = dg;
  // Only the id differs from `dg`, so the refusal comes from that and not from the members or
  // spares.
  md.Id = MdDg0;
  // Has no attached members; its case below expects a refusal even for a drive with nearly the
  // largest possible sector count.
  DriveGroupEntity empty = Dg(501, 1);

  using Edit = std::function<void(PhysicalDriveEntity&)>;
  struct Case {
    const char* what;
    const DriveGroupEntity* dg;
    Edit edit;
    StatusCode set;
    StatusCode unset;
  } cases[] = {
      {"md group", &md, [](auto&) {}, kDgIsMd, kDgIsMd},
      {"as large as the smallest member", &dg, [](auto&) {}, 0, kPdHotspareState},
      {"one sector smaller", &dg, [](auto& pd) { pd.SectorNum = 899; }, kPdHotspareState,
       kPdHotspareState},
      {"online", &dg, [](auto& pd) { pd.State = PDS_ONLINE; }, kPdHotspareState, kPdHotspareState},
      {"global hot spare", &dg,
       [](auto& pd) {
         // Uuid 20 is in the group's list, so it is the global flag that makes the release fail.
         pd.GlobalHotspare = true;
         pd.Uuid = 20;
       },
       kPdHotspareState, kPdHotspareState},
      {"already this group's", &dg, [](auto& pd) { pd.Uuid = 20; }, kPdHotspareState, 0},
      {"group without resolved members", &empty, [](auto& pd) { pd.SectorNum = ~0ull - 1; },
       kPdHotspareState, kPdHotspareState},
  };
  for (const Case& c : cases) {
    // Starts as a drive that just fits, with 900 sectors and a uuid the group does not list.
    PhysicalDriveEntity pd = Pd(30, 5, PDS_UNCONFIGURED_GOOD, 900);
    c.edit(pd);
    EXPECT_EQ(CodeOf(precheck.CheckSetHotspare(*c.dg, pd)), c.set) << c.what;
    EXPECT_EQ(CodeOf(precheck.CheckUnsetHotspare(*c.dg, pd)), c.unset) << c.what;
  }
}

// Each case goes through both copyback checks. Where the two expected answers differ, the
// condition is one that CheckCopyback alone tests.
TEST_F(DriveGroupPrecheckTest, CopybackDestinationMeetsEveryCondition) {
  DriveGroupEntity dg = Dg(500, 0);
  dg.PhysicalDrives = {Ref(Pd(11, 1, PDS_ONLINE, 1000))};
  PhysicalDriveEntity src = Pd(11, 1, PDS_ONLINE, 1000);
  // The spare cases compare this group with the groups the destination is a spare for.
  src.DgUuid = 500;
  using Edit = std::function<void(DriveGroupEntity&, PhysicalDriveEntity&, bool&)>;
  struct Case {
    const char* what;
    Edit edit;
    bool fits;    // CheckCopyback
    bool candid;  // CheckCopybackDst
  } cases[] = {
      {"free good drive", [](auto&, auto&, bool&) {}, true, true},
      {"1 in a group", [](auto&, auto& d, bool&) { d.DgUuid = 501; }, false, true},
      {"2 the source itself", [](auto&, auto& d, bool&) { d.Uuid = 11; }, false, true},
      {"3 other kind", [](auto&, auto& d, bool&) { d.Type = PDT_SCSI; }, false, false},
      {"4 one sector small", [](auto&, auto& d, bool&) { d.SectorNum = 999; }, false, false},
      {"5 not unconfigured good", [](auto&, auto& d, bool&) { d.State = PDS_FAILED; }, false, true},
      {"6 cache always on", [](auto&, auto& d, bool&) { d.VWCAlwaysOn = true; }, false, false},
      {"6 cache always on, group cache on now and saved",
       [](auto& g, auto& d, bool&) {
         // With the current and the saved setting both on, a cache that cannot be switched off is
         // no obstacle.
         d.VWCAlwaysOn = true;
         g.CurPdVwc = g.SavedPdVwc = true;
       },
       true, true},
      {"6 cache always on, group cache only saved",
       [](auto& g, auto& d, bool&) {
         // CurPdVwc stays off, and the saved setting alone is not enough.
         d.VWCAlwaysOn = true;
         g.SavedPdVwc = true;
       },
       false, false},
      {"7 no discard zero", [](auto& g, auto&, bool&) { g.IsPDNeedDiscardZero = true; }, false,
       false},
      {"7 discard zero",
       [](auto& g, auto& d, bool&) {
         // The group's need is the same as in the refused case above; the drive's support makes
         // the difference.
         g.IsPDNeedDiscardZero = true;
         d.SupportDiscardZero = true;
       },
       true, true},
      {"8 no write uncorrectable",
       [](auto& g, auto&, bool&) { g.SupportWriteUncorrectable = true; }, false, false},
      {"9 global spare without spare", [](auto&, auto& d, bool&) { d.GlobalHotspare = true; },
       false, true},
      {"9 global spare with spare",
       [](auto&, auto& d, bool& spare) {
         // The flag reaches CheckCopyback only, so the other check answers true here as it did
         // without it.
         d.GlobalHotspare = true;
         spare = true;
       },
       true, true},
      {"9 spare of the source's group",
       [](auto&, auto& d, bool& spare) {
         // 500 is both the source's group and the uuid of the group passed in. CheckCopyback reads
         // the first and CheckCopybackDst the second, so here they agree.
         d.HotspareDgUuids = {500};
         spare = true;
       },
       true, true},
      {"9 spare of another group",
       [](auto&, auto& d, bool& spare) {
         // The flag is set, so the refusal comes from the foreign group and not from a missing
         // permission.
         d.HotspareDgUuids = {502};
         spare = true;
       },
       false, false},
  };
  for (const Case& c : cases) {
    // Group and drive are made anew for each case, so one edit does not carry over to the next.
    DriveGroupEntity group = dg;
    PhysicalDriveEntity dst = Pd(30, 5, PDS_UNCONFIGURED_GOOD, 1000);
    bool spare = false;
    c.edit(group, dst, spare);
    EXPECT_EQ(CodeOf(precheck.CheckCopyback(group, src, dst, spare)), c.fits ? 0 : kDgCopybackDst)
        << c.what;
    EXPECT_EQ(precheck.CheckCopybackDst(group, src, dst), c.candid) << c.what;
  }
}

// An optimal group with no copy running would be refused for a rescue and for a copyback stop
// anyway; that kDgIsMd comes back shows that the MD test is first.
TEST_F(DriveGroupPrecheckTest, EverySetterRefusesTheMdGroupFirst) {
  DriveGroupEntity md = Dg(800, MdDg0);
  md.State = DGS_OPTIMAL;
  md.CanManualOnline = true;
  md.JournalSupport = true;
  entity::ControllerEntity cx;
  std::vector<std::pair<const char*, Error>> answers = {
      {"auto failover", precheck.CheckSetAutoFailover(md, true)},
      {"speed", precheck.CheckSetSpeed(md, DGSM_HIGH)},
      {"spdk bdev", precheck.CheckSetSPDKBdev(md, true)},
      {"controller", precheck.CheckSetCX(md, cx)},
      {"locate", precheck.CheckLocate(md)},
      {"rescue", precheck.CheckRescue(md)},
      {"journal", precheck.CheckSetJournalMode(md, DGJ_ALWAYS_ON)},
      {"manual online", precheck.CheckSetManualOnline(md)},
      {"start copyback", precheck.CheckStartCopyback(md)},
      {"stop copyback", precheck.CheckStopCopyback(md)},
      {"pd vwc", precheck.CheckSetPDVWC(md, true)},
  };
  // EXPECT goes on after a mismatch, so one run names every setter that answers differently.
  for (const auto& [what, err] : answers) EXPECT_EQ(CodeOf(err), kDgIsMd) << what;
}

// One group is moved from state to state, so the order matters: the expectations rely on the
// fields set above them.
TEST_F(DriveGroupPrecheckTest, StateChecksOfTheSetters) {
  DriveGroupEntity dg = Dg(500, 0);
  EXPECT_TRUE(precheck.CheckSetSpeed(dg, DGSM_LOW).ok());
  // Degraded is refused by both: not failed for the rescue, not optimal for the copy.
  dg.State = DGS_DEGRADED;
  EXPECT_EQ(CodeOf(precheck.CheckRescue(dg)), kDgNotFailed);
  EXPECT_EQ(CodeOf(precheck.CheckStartCopyback(dg)), kDgCopybackState);
  dg.State = DGS_FAILED;
  EXPECT_TRUE(precheck.CheckRescue(dg).ok());

  // Support is still off here, so always-off passes and degrade-only does not.
  EXPECT_TRUE(precheck.CheckSetJournalMode(dg, DGJ_ALWAYS_OFF).ok());
  EXPECT_EQ(CodeOf(precheck.CheckSetJournalMode(dg, DGJ_DEGRADE_ONLY)), kDgNoJournal);
  dg.JournalSupport = true;
  EXPECT_TRUE(precheck.CheckSetJournalMode(dg, DGJ_ALWAYS_ON).ok());

  // The group is still failed; CanManualOnline alone changes the answer.
  EXPECT_EQ(CodeOf(precheck.CheckSetManualOnline(dg)), kDgCannotManualOnline);
  dg.CanManualOnline = true;
  EXPECT_TRUE(precheck.CheckSetManualOnline(dg).ok());

  // Starting needs the optimal state back. The stop is refused because no copy runs yet.
  dg.State = DGS_OPTIMAL;
  EXPECT_TRUE(precheck.CheckStartCopyback(dg).ok());
  EXPECT_EQ(CodeOf(precheck.CheckStopCopyback(dg)), kDgCopybackState);
  // This flag turns both answers round: the start is refused and the stop passes.
  dg.CopybackRunning = true;
  EXPECT_EQ(CodeOf(precheck.CheckStartCopyback(dg)), kDgCopybackState);
  EXPECT_TRUE(precheck.CheckStopCopyback(dg).ok());
}

TEST_F(DriveGroupPrecheckTest, DriveWriteCacheAskedAsSavedIsAGeneralError) {
  // The second row asks for off where off is saved and the cache is always on: the general error
  // shows that the saved setting is compared first. The last row switches off without support and
  // passes, as support is asked only for switching on.
  struct Case {
    bool saved, support, alwaysOn, enable;
    StatusCode code;
  } cases[] = {
      {true, true, false, true, kGeneralError},         {false, true, true, false, kGeneralError},
      {false, false, false, true, kDgPdVwcUnsupported}, {false, true, false, true, 0},
      {true, true, true, false, kDgPdVwcAlwaysOn},      {true, false, false, false, 0},
  };
  for (const Case& c : cases) {
    DriveGroupEntity dg = Dg(500, 0);
    dg.SavedPdVwc = c.saved;
    dg.IsPdSupportVwc = c.support;
    dg.IsPdVwcAlwaysOn = c.alwaysOn;
    Error err = precheck.CheckSetPDVWC(dg, c.enable);
    EXPECT_EQ(CodeOf(err), c.code) << c.saved << c.support << c.alwaysOn << c.enable;
    // The general code names no cause, so the text has to be there.
    if (c.code == kGeneralError) {
      EXPECT_FALSE(err.Message().empty());
    }
  }
}

// An entry of the device list, NVMe unless a type is given. It does not enter the model, so it
// does not count as imported.
BlockDevice Bd(const std::string& uuid, const std::string& path, ResourceType type = TOLVA_ND) {
  BlockDevice bd;
  bd.Uuid = uuid;
  bd.DevPath = path;
  bd.Type = type;
  return bd;
}

// Each case gets one step further than the one before it, from the model through the device list
// to the host.
TEST_F(DriveGroupPrecheckTest, MdImportStepsInOrderOnAWindowsHost) {
  PhysicalDriveEntity taken = Pd(11, 1, PDS_ONLINE, 100);
  // The path made from id 1 would be /dev/nvme1, which the cases need as a device that is not
  // taken.
  taken.DevPath = "/dev/nvme2";
  model->SetPds({taken});
  // The first and last entries share a uuid, two paths to one device. A lookup of "nqn.a" is
  // expected to give /dev/nvme0, the earlier one.
  std::vector<BlockDevice> bds = {Bd("nqn.a", "/dev/nvme0"), Bd("nqn.b", "/dev/nvme1"),
                                  Bd("naa.c", "/dev/sdc", TOLVA_SD), Bd("nqn.a", "/dev/nvme3")};
  struct Case {
    std::string device1, device2, message;
  } cases[] = {
      // Only the second device is taken: the message names the first.
      {"/dev/nvme0", "/dev/nvme2", "failed to import MD, device /dev/nvme0 is already imported"},
      {"/dev/nvme9", "/dev/nvme1",
       "failed to import MD, cannot get information of device: /dev/nvme9"},
      {"/dev/nvme0", "nqn.z", "failed to import MD, cannot get information of device: nqn.z"},
      {"/dev/nvme0", "/dev/sdc", "failed to import MD, device type should be the same"},
      {"/dev/nvme0", "/dev/nvme3", "failed to import MD, cannot use same devices: /dev/nvme0"},
      // The host is Windows: its caption is no Linux distribution and it lists no arrays.
      {"nqn.a", "nqn.b", "failed to import MD: failed to get MD drives of /dev/nvme0"},
  };
  for (const Case& c : cases) {
    Error err = precheck.CheckMDImport(c.device1, c.device2, bds);
    EXPECT_EQ(CodeOf(err), kDgMdImport) << c.device1 << " " << c.device2;
    EXPECT_EQ(err.Message(), c.message);
  }
}

// The two devices stay the same while the host's answers change; each message shows how far the
// import got.
TEST_F(DriveGroupPrecheckTest, MdImportComparesTheArraysOfBothDrives) {
  auto host = std::make_shared<ArrayHost>();
  DriveGroupPrecheck onLinux(model, host);
  std::vector<BlockDevice> bds = {Bd("nqn.a", "/dev/nvme0"), Bd("nqn.b", "/dev/nvme1")};
  // Captures by reference, so each call meets the host as the lines before it have left it.
  auto import = [&] { return onLinux.CheckMDImport("/dev/nvme0", "/dev/nvme1", bds).Message(); };
  const MDDrive boot{"raid1", "u1", 0, ""};
  const MDDrive data{"raid1", "u2", 0, ""};

  // An empty name ends the import before a partition table is read; neither drive has an entry
  // yet.
  host->server.OsName = "";
  EXPECT_EQ(import(), "failed to get OS distro information");
  host->server.OsName = "debian";
  EXPECT_EQ(import(), "/dev/nvme0 does not contain a recognized partition table");
  // The first drive now has a table, so the refusal moves on to the second.
  host->efi = {{"/dev/nvme0", "p1"}};
  EXPECT_EQ(import(), "/dev/nvme1 does not contain a recognized partition table");
  // A table without an EFI partition is accepted, and the import goes on to the arrays, which are
  // still unset.
  host->efi["/dev/nvme1"] = "";
  EXPECT_EQ(import(), "failed to import MD: failed to get MD drives of /dev/nvme0");
  // The first drive has no arrays and the second cannot be read; the failed read is told first.
  host->arrays = {{"/dev/nvme0", {}}};
  EXPECT_EQ(import(), "failed to import MD: failed to get MD drives of /dev/nvme1");
  // The counts are 0 and 1, yet the missing MD is told, as it is tested before the counts.
  host->arrays["/dev/nvme1"] = {boot};
  EXPECT_EQ(import(), "failed to import MD: drive /dev/nvme0 has no MD");
  host->arrays["/dev/nvme0"] = {boot, data};
  EXPECT_EQ(import(),
            "failed to import MD: drives have different number of MDs: /dev/nvme0 has 2 while "
            "/dev/nvme1 has 1");
  // Two arrays each, so the counts agree. u1 finds its partner, u2 does not, and the raid0 level
  // of u3 is not reached.
  host->arrays["/dev/nvme1"] = {boot, MDDrive{"raid0", "u3", 0, ""}};
  EXPECT_EQ(import(),
            "failed to import MD: drive /dev/nvme1 does not have the same MD u2 to pair with "
            "drive /dev/nvme0");
  // u2 now has a partner, though in another position, and the levels differ.
  host->arrays["/dev/nvme1"] = {MDDrive{"raid0", "u2", 0, ""}, boot};
  EXPECT_EQ(import(), "failed to import MD: drives have different RAID levels: raid1 != raid0");
  // The level on the first drive is tested before a partner is sought, so raid5 is told although
  // both drives hold u1.
  host->arrays["/dev/nvme0"] = {MDDrive{"raid5", "u1", 0, ""}};
  host->arrays["/dev/nvme1"] = {boot};
  EXPECT_EQ(import(),
            "failed to import MD: RAID level should be RAID1: found raid5 MD in drive /dev/nvme0");
  // The same arrays in opposite order pass, because the position plays no part.
  host->arrays["/dev/nvme0"] = {data, boot};
  host->arrays["/dev/nvme1"] = {boot, data};
  EXPECT_TRUE(onLinux.CheckMDImport("/dev/nvme0", "/dev/nvme1", bds).ok());
  // Another system than the two Linux ones skips the partition tables.
  host->efi.clear();
  // Without entries in `efi` a Debian host would refuse here; the arrays are unchanged and still
  // match.
  host->server.OsName = "Microsoft Windows Server 2022 Standard";
  EXPECT_TRUE(onLinux.CheckMDImport("/dev/nvme0", "/dev/nvme1", bds).ok());
}

}  // namespace
}  // namespace tolvamgr::usecases
