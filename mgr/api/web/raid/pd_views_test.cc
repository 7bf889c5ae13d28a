// The row rules of the physical-drive view: rebuild status by the group's state, the group
// and hot-spare memberships, and the copyback roles.
#include "mgr/api/web/raid/pd_views.h"

#include <gtest/gtest.h>

#include "mgr/api/web/common/respond/record.h"

namespace tolvamgr::api::web::raid {
namespace {

namespace core = ::tolvamgr::common;

// An online NVMe drive in no group. The default uuid has 40 above its low 22 bits, which makes the
// creation time in RowGolden predictable; the 5 below them does not affect it.
entity::PhysicalDriveEntity Drive(uint64_t uuid = (uint64_t{40} << 22) | 5, int id = 3) {
  entity::PhysicalDriveEntity pd;
  pd.Uuid = uuid;
  pd.Id = id;
  pd.State = core::PDS_ONLINE;
  pd.Type = core::PDT_NVME_PCI;
  pd.SectorNum = 2048;
  return pd;
}

// Spares are given by drive uuid, as parsePhysicalDrive matches them. The other members keep the
// entity's defaults.
entity::DriveGroupRef Group(int id, uint64_t uuid, std::vector<uint64_t> spares = {}) {
  auto dg = std::make_shared<entity::DriveGroupEntity>();
  dg->Id = id;
  dg->Uuid = uuid;
  dg->Hotspares = std::move(spares);
  return dg;
}

// The status comes from the group fields recorded on the drive itself, which is why each row is
// built with no groups and a null member group. A failed or rescue group gives "failed"; for an
// optimal group the result depends on whether the group being rebuilt is the drive's own: 1 gives
// "progressing", 2 gives "pending".
TEST(PhysicalDriveViewTest, RebuildStatusByTheGroupsState) {
  struct Case {
    core::DriveGroupState dgState;
    int rebuildingDgId;  // the drive's own group is 1
    const char* status;
  } cases[] = {
      {core::DGS_FAILED, 1, "failed"},
      {core::DGS_RESCUE, 2, "failed"},
      {core::DGS_DEGRADED, 1, ""},
      {core::DGS_PARTIALLY_DEGRADED, 1, ""},
      {core::DGS_INIT, 2, ""},
      {core::DGS_OPTIMAL, 2, "pending"},
      {core::DGS_RECOVERY, 2, "pending"},
      {core::DGS_RESYNC, 2, "pending"},
      {core::DGS_OPTIMAL, 1, "progressing"},
      {core::DGS_RECOVERY, 1, "progressing"},
      {core::DGS_OFFLINE, 1, "pending"},
      {core::DGS_UNKNOWN, 1, "progressing"},
  };
  for (const Case& c : cases) {
    entity::PhysicalDriveEntity pd = Drive();
    pd.State = core::PDS_REBUILD;
    pd.DgId = 1;
    pd.DgState = c.dgState;
    pd.RebuildingDgId = c.rebuildingDgId;
    // Position 1 of 3 is a third, and the expected 33 shows that the fraction is dropped.
    pd.RebuildCurPos = 1;
    pd.RebuildEndPos = 3;
    pd.RebuildEstimateTime = 40;
    PhysicalDriveInfo row = parsePhysicalDrive(pd, {}, nullptr);
    EXPECT_EQ(row.RebuildStatus, c.status) << core::String(c.dgState) << " " << c.rebuildingDgId;
    EXPECT_EQ(row.RebuildProgress, 33);
    EXPECT_EQ(row.RebuildEstimateTime, 40u);
  }
  // The end position stays at 0 here, so a progress of 0 shows that no division by it takes place.
  entity::PhysicalDriveEntity unsized = Drive();
  unsized.State = core::PDS_REBUILD;
  unsized.RebuildCurPos = 5;
  EXPECT_EQ(parsePhysicalDrive(unsized, {}, nullptr).RebuildProgress, 0);
  // Has positions and a failed group but is not in the rebuild state, so neither may reach the
  // row.
  entity::PhysicalDriveEntity online = Drive();
  online.RebuildCurPos = 1;
  online.RebuildEndPos = 2;
  online.DgState = core::DGS_FAILED;
  PhysicalDriveInfo row = parsePhysicalDrive(online, {}, nullptr);
  EXPECT_EQ(row.RebuildStatus, "");
  EXPECT_EQ(row.RebuildProgress, 0);
}

TEST(PhysicalDriveViewTest, MembershipsAndSpares) {
  entity::PhysicalDriveEntity pd = Drive();
  // Groups 0 and 2 name the drive as a spare and group 1 does not, so the expected lists skip
  // DG-1. Group 0 also has uuid 0, which a target writes as "".
  std::vector<entity::DriveGroupRef> dgs = {Group(0, 0, {pd.Uuid}), Group(1, 11),
                                            Group(2, 12, {pd.Uuid})};
  PhysicalDriveInfo spare = parsePhysicalDrive(pd, dgs, nullptr);
  EXPECT_EQ(respond::Encode(spare)["hotspare_targets"].dump(),
            R"([{"id":"DG-0","uuid":""},{"id":"DG-2","uuid":"12"}])");
  EXPECT_EQ(respond::Encode(spare)["hotspare_targets_id_filter"].dump(), R"(["DG-0","DG-2"])");
  EXPECT_EQ(respond::Encode(spare)["dg_info"], nullptr);
  EXPECT_TRUE(spare.CanDelete);

  // Same drive and groups as above with only the flag changed: the targets turn null while the
  // filter ids stay.
  pd.GlobalHotspare = true;
  PhysicalDriveInfo global = parsePhysicalDrive(pd, dgs, nullptr);
  EXPECT_EQ(respond::Encode(global)["hotspare_targets"], nullptr);
  EXPECT_EQ(respond::Encode(global)["hotspare_targets_id_filter"].dump(), R"(["DG-0","DG-2"])");

  entity::PhysicalDriveEntity member = Drive(77, 4);
  member.IsProgressing = false;
  // The same group with uuid 0 reads "0" when it is the drive's own group, in contrast to "" in
  // the spare's targets. With IsProgressing false, membership alone makes CanDelete false.
  PhysicalDriveInfo inZero = parsePhysicalDrive(member, dgs, dgs[0]);
  EXPECT_EQ(respond::Encode(inZero)["dg_info"].dump(), R"({"id":"DG-0","uuid":"0"})");
  EXPECT_EQ(inZero.DgIdFilter, "DG-0");
  EXPECT_FALSE(inZero.CanDelete);
  EXPECT_EQ(respond::Encode(inZero)["hotspare_targets"], nullptr);

  // The opposite case: no group at all, and the running operation alone blocks deletion.
  entity::PhysicalDriveEntity busy = Drive();
  busy.IsProgressing = true;
  EXPECT_FALSE(parsePhysicalDrive(busy, {}, nullptr).CanDelete);
}

// Passes one group with a running copyback from drive 21 to drive 24 and views it from three
// drives. Both ends report identical info, only the destination's state becomes "copyback", and a
// third drive of the group reports null.
TEST(PhysicalDriveViewTest, CopybackRoles) {
  auto src = std::make_shared<entity::PhysicalDriveEntity>(Drive(21, 1));
  auto dst = std::make_shared<entity::PhysicalDriveEntity>(Drive(24, 4));
  entity::DriveGroupRef dg = Group(0, 9);
  dg->CopybackRunning = true;
  dg->CopybackSrcPD = src;
  dg->CopybackDstPD = dst;
  const char* info = R"({"src_id":"PD-1","src_uuid":"21","dst_id":"PD-4","dst_uuid":"24"})";
  PhysicalDriveInfo source = parsePhysicalDrive(*src, {dg}, dg);
  EXPECT_EQ(respond::Encode(source)["copyback_info"].dump(), info);
  EXPECT_EQ(source.State, "online");
  PhysicalDriveInfo target = parsePhysicalDrive(*dst, {dg}, dg);
  EXPECT_EQ(respond::Encode(target)["copyback_info"].dump(), info);
  EXPECT_EQ(target.State, "copyback");
  PhysicalDriveInfo other = parsePhysicalDrive(Drive(30, 5), {dg}, dg);
  EXPECT_EQ(respond::Encode(other)["copyback_info"], nullptr);
}

// Fixes the complete encoded row: member names, their order, null for unset optionals, and uuids
// as text while sizes and times are numbers. The size is 2048 * 512 = 1048576. A change to the
// row's Describe has to be matched here.
TEST(PhysicalDriveViewTest, RowGolden) {
  entity::PhysicalDriveEntity pd = Drive();
  pd.Model = "M";
  pd.NumaNode = -1;
  pd.VolatileCache = 2;  // unknown is not on
  pd.Serial = "SN";
  EXPECT_EQ(respond::Encode(parsePhysicalDrive(pd, {}, nullptr)).dump(),
            R"({"uuid":"167772165","id":"PD-3","slot_id":0,"guid":"","dev_path":"","model":"M",)"
            R"("size":1048576,"state":"online","type":"nvme_pci","numa_node":-1,)"
            R"("rebuild_progress":0,"rebuild_estimate_time":0,"rebuild_status":"",)"
            R"("is_locating":false,"global_hotspare":false,"wearout":0,"critical_warning":0,)"
            R"("volatile_cache":false,"is_progressing":false,"created_at":1609459200040,)"
            R"("updated_at":0,"can_delete":true,"copyback_info":null,"dg_info":null,)"
            R"("dg_id_filter":"","hotspare_targets":null,"hotspare_targets_id_filter":null,)"
            R"("assumed_clean":false,"serial_number":"SN"})");
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
