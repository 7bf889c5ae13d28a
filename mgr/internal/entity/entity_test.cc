/*
 * Checks the entity records' predicates, derived values and copies on objects built in memory,
 * with no store or engine. Some tests walk a table of cases, and others change one object step by
 * step, so the order of their lines matters. The clone tests change a copy and then look at the
 * source, which shows what is shared and what is separate.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/entity/consistency_check.h"
#include "mgr/internal/entity/controller.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/entity/remote_target.h"
#include "mgr/internal/entity/virtual_drive.h"

namespace tolvamgr::entity {
namespace {

using namespace tolvamgr::common;

// Sets just the uuid and the sector count, the two fields the drive-group lookups read; the rest
// keep their defaults.
PhysicalDriveRef Pd(uint64_t uuid, uint64_t sectors) {
  auto pd = std::make_shared<PhysicalDriveEntity>();
  pd->Uuid = uuid;
  pd->SectorNum = sectors;
  return pd;
}

TEST(DriveGroupEntity, MinSectorsSkipsUnresolvedMembersAndIsAllOnesWithoutAny) {
  DriveGroupEntity dg;
  EXPECT_EQ(dg.GetMinSectNum(), std::numeric_limits<uint64_t>::max());
  dg.PhysicalDrives = {nullptr};
  EXPECT_EQ(dg.GetMinSectNum(), std::numeric_limits<uint64_t>::max());
  // The smallest member comes after a null and before a larger one, so stopping at the first, the
  // null or the last would not give 700.
  dg.PhysicalDrives = {Pd(1, 900), nullptr, Pd(2, 700), Pd(3, 800)};
  EXPECT_EQ(dg.GetMinSectNum(), 700u);
}

TEST(DriveGroupEntity, MemberByUuidSkipsEmptyReferencesAndSaysNotFound) {
  DriveGroupEntity dg;
  // Two members share uuid 6 with sector counts 2 and 3, so the count tells which one was
  // returned.
  dg.PhysicalDrives = {nullptr, Pd(5, 1), Pd(6, 2), Pd(6, 3)};
  auto [found, err] = dg.GetPDByUUID(6);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(found->SectorNum, 2u);  // the first match
  auto missing = dg.GetPDByUUID(7);
  EXPECT_EQ(missing.value, nullptr);
  EXPECT_EQ(missing.err.Message(), "resource not found");
}

TEST(DriveGroupEntity, ActiveStates) {
  struct Case {
    DriveGroupState state;
    bool active;
  } cases[] = {
      {DGS_UNKNOWN, false},
      {DGS_OFFLINE, false},
      {DGS_OPTIMAL, true},
      {DGS_DEGRADED, true},
      {DGS_PARTIALLY_DEGRADED, true},
      {DGS_RECOVERY, true},
      {DGS_FAILED, false},
      {DGS_INIT, true},
      {DGS_RESYNC, true},
      {DGS_RESCUE, false},
  };
  // Healthy is stricter than active: DGS_DEGRADED is active but not healthy, and DGS_OPTIMAL alone
  // is both.
  for (const Case& c : cases) {
    DriveGroupEntity dg;
    dg.State = c.state;
    EXPECT_EQ(dg.IsActive(), c.active) << String(c.state);
    EXPECT_EQ(dg.IsHealthy(), c.state == DGS_OPTIMAL) << String(c.state);
  }
}

TEST(PhysicalDriveEntity, Predicates) {
  PhysicalDriveEntity pd;
  EXPECT_FALSE(pd.IsHotspare());
  pd.HotspareDgUuids = {42};
  EXPECT_TRUE(pd.IsHotspare());  // dedicated only
  // The dedicated list is emptied first, so the global flag alone must make the next check true.
  pd.HotspareDgUuids.clear();
  pd.GlobalHotspare = true;
  EXPECT_TRUE(pd.IsHotspare());

  // The two answers are independent: an unconfigured drive may be healthy or not, and PDS_REBUILD
  // is neither healthy nor unconfigured.
  struct StateCase {
    PhysicalDriveState state;
    bool healthy, unconfigured;
  } states[] = {
      {PDS_ONLINE, true, false},           {PDS_UNCONFIGURED_GOOD, true, true},
      {PDS_UNCONFIGURED_BAD, false, true}, {PDS_FAILED, false, false},
      {PDS_REBUILD, false, false},
  };
  for (const StateCase& c : states) {
    pd.State = c.state;
    EXPECT_EQ(pd.IsHealthy(), c.healthy) << String(c.state);
    EXPECT_EQ(pd.IsUnconfigured(), c.unconfigured) << String(c.state);
  }

  // PDT_NVME_FABRIC_NS must fail both predicates, although the other two NVMe types pass the
  // first.
  struct TypeCase {
    PhysicalDriveType type;
    bool nvme, scsi;
  } types[] = {
      {PDT_NVME_PCI, true, false}, {PDT_NVME_FABRIC, true, false},     {PDT_SCSI, false, true},
      {PDT_FAKE, false, false},    {PDT_NVME_FABRIC_NS, false, false},
  };
  for (const TypeCase& c : types) {
    pd.Type = c.type;
    EXPECT_EQ(pd.IsNVMeDrive(), c.nvme) << String(c.type);
    EXPECT_EQ(pd.IsSCSIDrice(), c.scsi) << String(c.type);
  }

  // 31 and 34 lie just outside the two matching ids and pin both ends of the range.
  for (int id : {31, 32, 33, 34}) {
    pd.Id = id;
    EXPECT_EQ(pd.IsMdDrive(), id == 32 || id == 33) << id;
  }
  // Size is in bytes at 512 a sector: 3 * 512 = 1536.
  pd.SectorNum = 3;
  EXPECT_EQ(pd.Size(), 1536u);
  // The value 2 is nonzero yet not enabled, so a plain nonzero test would fail here.
  pd.VolatileCache = 2;
  EXPECT_FALSE(pd.IsVolatileCacheEnabled());
  pd.VolatileCache = 1;
  EXPECT_TRUE(pd.IsVolatileCacheEnabled());
}

TEST(ControllerEntity, FanAndTemperatureAreMinusOneOnlyWithoutValueAndSupport) {
  struct Case {
    uint32_t value;
    bool support;
    int32_t shown;
  } cases[] = {{0, false, -1}, {40, false, 40}, {0, true, 0}, {55, true, 55}};
  for (const Case& c : cases) {
    ControllerEntity cx;
    cx.FanSpeed = c.value;
    cx.FanSupport = c.support;
    cx.Temperature = c.value;
    cx.TempSupport = c.support;
    EXPECT_EQ(cx.GetFanSpeed(), c.shown) << c.value << " " << c.support;
    EXPECT_EQ(cx.GetTemperature(), c.shown) << c.value << " " << c.support;
  }
}

TEST(VirtualDriveEntity, NamespaceCountsFromOne) {
  VirtualDriveEntity vd;
  // The defaults are group 0 and drive 0. The drive number alone is raised by one, so group 2 with
  // drive 3 gives DG2VD4.
  EXPECT_EQ(vd.GetNS(), "DG0VD1");
  vd.DgId = 2;
  vd.Id = 3;
  EXPECT_EQ(vd.GetNS(), "DG2VD4");
  EXPECT_FALSE(vd.IsMdDrive());
  vd.DgId = 8;
  EXPECT_TRUE(vd.IsMdDrive());
}

TEST(EntityClone, ListsAreCopiedAndLinksStayShared) {
  PhysicalDriveEntity pd;
  pd.HotspareDgUuids = {1, 2};
  PhysicalDriveRef pdCopy = pd.Clone();
  pdCopy->HotspareDgUuids.push_back(3);
  EXPECT_EQ(pd.HotspareDgUuids, (std::vector<uint64_t>{1, 2}));

  DriveGroupEntity dg;
  dg.PdUuids = {10, 11};
  dg.PhysicalDrives = {Pd(10, 5)};
  dg.PreferController = std::make_shared<ControllerEntity>();
  DriveGroupRef dgCopy = dg.Clone();
  dgCopy->PdUuids.clear();
  EXPECT_EQ(dg.PdUuids.size(), 2u);
  // Comparing pointers shows that the clone refers to the very same drive object, not to an equal
  // copy.
  EXPECT_EQ(dgCopy->PhysicalDrives[0], dg.PhysicalDrives[0]);
  EXPECT_EQ(dgCopy->PreferController, dg.PreferController);

  VirtualDriveEntity vd;
  vd.EtUuids = {7};
  vd.AllocRanges = {{0, 4096}};
  vd.DriveGroup = dg.Clone();
  VirtualDriveRef vdCopy = vd.Clone();
  vdCopy->EtUuids.push_back(8);
  vdCopy->AllocRanges.clear();
  EXPECT_EQ(vd.EtUuids.size(), 1u);
  EXPECT_EQ(vd.AllocRanges.size(), 1u);
  EXPECT_EQ(vdCopy->DriveGroup, vd.DriveGroup);

  RemoteTargetEntity rt;
  rt.NqnNsWwids = {{"nqn.a", "w1"}};
  // The list elements are held by value, so editing one in the copy must leave the source at w1.
  auto rtCopy = rt.Clone();
  rtCopy->NqnNsWwids[0].Wwid = "changed";
  EXPECT_EQ(rt.NqnNsWwids[0].Wwid, "w1");
}

TEST(EntityClone, AttachStateSetsBothBusyFlagsAndBothTimes) {
  PhysicalDriveEntity pd;
  PhysicalDriveRef copy = pd.Clone();
  copy->AttachState(true, 1700000000);
  EXPECT_TRUE(copy->IsBusy());
  EXPECT_TRUE(copy->IsProgressing);
  EXPECT_EQ(copy->Base.UpdatedAt, 1700000000u);
  EXPECT_EQ(copy->UpdatedAt, 1700000000u);
  // The state was attached to the clone, so the source must stay idle.
  EXPECT_FALSE(pd.IsBusy());
}

TEST(ConsistencyCheckClone, EachTaskIsClonedOnceAndSharedByBothMaps) {
  auto task = std::make_shared<ConsistencyCheckTask>();
  task->CxId = 1;
  task->CxUuid = 0x100;
  task->SubTasks = {ConsistencyCheckSubTask{.CurPos = 5}};
  ConsistencyCheckDetailEntity cc;
  cc.CurIdTasks = CcTasksById{{1, task}};
  cc.CurUuidTasks = CcTasksByUuid{{0x100, task}};
  cc.ExcludedDgIds = {3};

  ConsistencyCheckDetailRef copy = cc.Clone();
  ASSERT_TRUE(copy->CurIdTasks && copy->CurUuidTasks);
  ConsistencyCheckTaskRef byId = copy->CurIdTasks->at(1);
  ConsistencyCheckTaskRef byUuid = copy->CurUuidTasks->at(0x100);
  // Equal pointers show that one clone serves both maps, and the next check shows it is not the
  // source's task.
  EXPECT_EQ(byId, byUuid);
  EXPECT_NE(byId, task);
  // The write goes through the cloned task, so the source's subtask must still read 5 afterwards.
  byId->SubTasks[0].CurPos = 9;
  copy->ExcludedDgIds.push_back(4);
  EXPECT_EQ(task->SubTasks[0].CurPos, 5u);
  EXPECT_EQ(cc.ExcludedDgIds.size(), 1u);
}

TEST(ConsistencyCheckClone, AbsentTaskMapsStayAbsentAndEmptyOnesStayEmpty) {
  ConsistencyCheckDetailEntity none;
  auto noneCopy = none.Clone();
  EXPECT_FALSE(noneCopy->CurIdTasks.has_value());
  EXPECT_FALSE(noneCopy->CurUuidTasks.has_value());

  ConsistencyCheckDetailEntity empty;
  // emplace() engages each optional with an empty map, which Clone must not turn into an absent
  // one.
  empty.CurIdTasks.emplace();
  empty.CurUuidTasks.emplace();
  auto emptyCopy = empty.Clone();
  ASSERT_TRUE(emptyCopy->CurIdTasks && emptyCopy->CurUuidTasks);
  EXPECT_TRUE(emptyCopy->CurIdTasks->empty());
  EXPECT_TRUE(emptyCopy->CurUuidTasks->empty());
}

}  // namespace
}  // namespace tolvamgr::entity
