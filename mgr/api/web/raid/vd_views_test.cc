// The row rules of the virtual-drive view: which drive may be deleted, the transform state,
// and the export-target entries.
#include "mgr/api/web/raid/vd_views.h"

#include <gtest/gtest.h>

#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/usecases/testing/store_model.h"

namespace tolvamgr::api::web::raid {
namespace {

namespace core = ::tolvamgr::common;

class VirtualDriveViewTest : public ::testing::Test {
 protected:
  // Builds a drive with its group attached, since the row takes the group's mode and the
  // newest-drive rule needs VdNum. The group is held by a shared pointer, so a test can change it
  // afterwards through vd.DriveGroup.
  entity::VirtualDriveEntity Drive(int id, int dgId, int vdNum) {
    auto dg = std::make_shared<entity::DriveGroupEntity>();
    dg->Id = dgId;
    dg->Uuid = 900 + dgId;
    dg->VdNum = vdNum;
    dg->State = core::DGS_OPTIMAL;
    dg->Mode = core::DGM_RAID1;
    entity::VirtualDriveEntity vd;
    // The id fills the low 22 bits and 3 sits above them: id 0 gives 12582912, the uuid in the
    // golden row, and the 3 returns as the last digit of created_at.
    vd.Uuid = (uint64_t{3} << 22) | id;
    vd.Id = id;
    vd.DgId = dgId;
    vd.DgUuid = dg->Uuid;
    vd.DriveGroup = dg;
    vd.VdState = core::DGS_OPTIMAL;
    vd.BlockNum = 2;
    return vd;
  }
  usecases::VirtualDrivePrecheck precheck_{std::make_shared<usecases::testing::StoreModel>()};
};

// Ids in a group start at 0, so with a VdNum of 3 the drive with id 2 is the newest. Being newest
// is needed but not enough: an export target or membership of group 8 still rules deletion out.
TEST_F(VirtualDriveViewTest, OnlyTheNewestDriveOfAGroupCanBeDeleted) {
  struct Case {
    const char* what;
    int id, dgId, vdNum;
    bool exported;
    bool isLast, canDelete;
  } cases[] = {
      {"newest", 2, 1, 3, false, true, true},
      {"older", 1, 1, 3, false, false, false},
      {"newest but exported", 0, 1, 1, true, true, false},
      {"newest of the MD group", 0, 8, 1, false, true, false},
  };
  for (const Case& c : cases) {
    entity::VirtualDriveEntity vd = Drive(c.id, c.dgId, c.vdNum);
    if (c.exported) {
      auto et = std::make_shared<entity::ExportTargetEntity>();
      et->Uuid = 55;
      vd.EtUuids = {55};
      vd.ExportTargets = {et};
    }
    VirtualDriveInfo row = parseVirtualDrive(vd, precheck_);
    EXPECT_EQ(row.IsLast, c.isLast) << c.what;
    EXPECT_EQ(row.CanDelete, c.canDelete) << c.what;
    EXPECT_EQ(row.ExportedFilter, c.exported) << c.what;
    EXPECT_EQ(row.IsMd, c.dgId == 8) << c.what;
  }
}

TEST_F(VirtualDriveViewTest, RowGoldenAndTransform) {
  entity::VirtualDriveEntity vd = Drive(0, 1, 1);
  auto et = std::make_shared<entity::ExportTargetEntity>();
  // A target with uuid 0 still counts as an export: its entry shows an empty uuid, yet
  // exported_filter is true.
  et->Uuid = 0;
  et->Id = 3;
  et->TransType = "tcp";
  vd.ExportTargets = {et};
  vd.EtUuids = {0};
  vd.SyncStatus = 40;
  vd.TransformEstimateTime = 12;
  std::string row = respond::Encode(parseVirtualDrive(vd, precheck_)).dump();
  // Compares the row up to the capability flags, which this test leaves unchecked. Were
  // can_add_cache missing, find would return npos and substr the whole row, so the comparison
  // would fail.
  EXPECT_EQ(row.substr(0, row.find(R"(,"can_add_cache")")),
            R"({"uuid":"12582912","dg_uuid":"901","id":"VD-0","dg_id":"DG-1","dg_mode":"raid1",)"
            R"("state":"optimal","size":8192,"dev_path":"","export_targets":[{"uuid":"",)"
            R"("id":"ET-3","addr_fam":"","iface":"","iface_ip":"","service_id":"",)"
            R"("trans_type":"tcp"}],"cache_uuid":"","backend_uuid":"")");
  EXPECT_NE(row.find(R"("created_at":1609459200003,"updated_at":0,"transform_progress":40,)"
                     R"("transform_estimate_time":12,"exported_filter":true})"),
            std::string::npos)
      << row;

  // VdState is still optimal here, so the running transform of the group must override the drive's
  // own state.
  vd.DriveGroup->TransformRunning = true;
  EXPECT_EQ(parseVirtualDrive(vd, precheck_).State, "transform");
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
