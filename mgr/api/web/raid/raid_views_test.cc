// The row rules of the drive-group and controller views: each rule as a table of entities and
// what the browser must see.
#include "mgr/api/web/raid/raid_views.h"

#include <gtest/gtest.h>

#include "mgr/api/web/common/respond/record.h"

namespace tolvamgr::api::web::raid {
namespace {

namespace core = ::tolvamgr::common;
// The 64-bit type carries into the products below; 100 GiB would not fit in 32 bits.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// A baseline that passes the create and delete rules: active, idle, 100 GiB with nothing used. Its
// uuid holds 5000 in the time bits and 9 below them, so a test can tell that the low bits do not
// leak into the creation time.
entity::DriveGroupEntity Group(core::DriveGroupState state = core::DGS_OPTIMAL) {
  entity::DriveGroupEntity dg;
  dg.Uuid = (uint64_t{5000} << 22) | 9;
  dg.Id = 1;
  dg.State = state;
  dg.Mode = core::DGM_RAID5;
  dg.Capacity = 100 * kGiB;
  return dg;
}

// All n entries share one entity, which is enough because the views only count them.
std::vector<entity::VirtualDriveRef> Vds(size_t n) {
  return std::vector<entity::VirtualDriveRef>(n, std::make_shared<entity::VirtualDriveEntity>());
}

// Id and uuid are set separately so that a test can tell which of them a name or a text came from.
entity::PhysicalDriveRef SharedDrive(uint64_t uuid, int id) {
  auto pd = std::make_shared<entity::PhysicalDriveEntity>();
  pd->Uuid = uuid;
  pd->Id = id;
  return pd;
}

// Each case runs through both the row and the detail, so the two cannot drift apart. The optimal
// and degraded cases carry real positions and a real estimate and still expect 0.
TEST(DriveGroupViewTest, SyncProgressOnlyWhileSyncing) {
  struct Case {
    core::DriveGroupState state;
    uint64_t cur, end, estimate;
    int64_t progress;
    uint64_t shownEstimate;
  } cases[] = {
      {core::DGS_RESYNC, 250, 1000, 77, 25, 77},
      {core::DGS_INIT, 999, 1000, 5, 99, 5},  // cut toward zero, never rounded up
      {core::DGS_INIT, 1000, 1000, 0, 100, 0},
      {core::DGS_RESYNC, 250, 0, 9, 0, 9},  // no end position yet: no progress, no infinity
      {core::DGS_OPTIMAL, 250, 1000, 77, 0, 0},
      {core::DGS_DEGRADED, 500, 1000, 77, 0, 0},
  };
  for (const Case& c : cases) {
    entity::DriveGroupEntity dg = Group(c.state);
    dg.SyncCurPos = c.cur;
    dg.SyncEndPos = c.end;
    dg.SyncEstimateTime = c.estimate;
    DriveGroupInfo row = parseDriveGroupInfo(dg, {});
    DriveGroupDetail detail = parseDriveGroupDetail(dg, 0);
    SCOPED_TRACE(std::to_string(c.cur) + "/" + std::to_string(c.end));
    EXPECT_EQ(row.SyncProgress, c.progress);
    EXPECT_EQ(row.SyncEstimateTime, c.shownEstimate);
    EXPECT_EQ(detail.SyncProgress, c.progress);
    EXPECT_EQ(detail.SyncEstimateTime, c.shownEstimate);
  }
}

// Each refusal case starts from an otherwise acceptable group and breaks one condition. The cases
// at 32 and 16 MiB free lie on either side of the minimum, and the one with 101 GiB used of 100
// would pass if the subtraction wrapped.
TEST(DriveGroupViewTest, CanCreateVdAndCanDelete) {
  struct Case {
    const char* what;
    uint64_t used;
    core::DriveGroupState state;
    bool busy;
    // Id 8 is the one that makes a group an MD group here; such a group can still take a virtual
    // drive but cannot be deleted.
    int id;
    size_t vds;
    bool canCreate, canDelete;
  } cases[] = {
      {"32 MiB free", 100 * kGiB - 32 * kMiB, core::DGS_OPTIMAL, false, 1, 0, true, true},
      {"16 MiB free", 100 * kGiB - 16 * kMiB, core::DGS_OPTIMAL, false, 1, 0, false, true},
      {"used beyond capacity", 101 * kGiB, core::DGS_OPTIMAL, false, 1, 0, false, true},
      {"used equals capacity", 100 * kGiB, core::DGS_OPTIMAL, false, 1, 0, false, true},
      {"seven drives", 0, core::DGS_DEGRADED, false, 1, 7, true, false},
      {"eight drives", 0, core::DGS_OPTIMAL, false, 1, 8, false, false},
      {"busy", 0, core::DGS_OPTIMAL, true, 1, 0, false, true},
      {"failed", 0, core::DGS_FAILED, false, 1, 0, false, true},
      {"rescue", 0, core::DGS_RESCUE, false, 1, 0, false, true},
      {"offline", 0, core::DGS_OFFLINE, false, 1, 0, false, true},
      {"MD group", 0, core::DGS_OPTIMAL, false, 8, 0, true, false},
  };
  for (const Case& c : cases) {
    entity::DriveGroupEntity dg = Group(c.state);
    dg.Used = c.used;
    dg.IsProgressing = c.busy;
    dg.Id = c.id;
    // The row gets a list and the detail a bare number of the same size, and both must come to the
    // same answers.
    DriveGroupInfo row = parseDriveGroupInfo(dg, Vds(c.vds));
    DriveGroupDetail detail = parseDriveGroupDetail(dg, c.vds);
    EXPECT_EQ(row.CanCreateVd, c.canCreate) << c.what;
    EXPECT_EQ(detail.CanCreateVd, c.canCreate) << c.what;
    EXPECT_EQ(row.CanDelete, c.canDelete) << c.what;
    EXPECT_EQ(detail.CanDelete, c.canDelete) << c.what;
    EXPECT_EQ(row.IsMd, c.id == 8) << c.what;
  }
}

// The first case sets every flag, and the second clears only the running check, so each expected
// text shows which flag is next in line. The second also shows that the error appears in CcState
// while SecondState moves on to the copyback.
TEST(DriveGroupViewTest, SecondStateAndCcStatePrecedence) {
  struct Case {
    bool cc, ccError, copyback, transform;
    const char* second;
    const char* ccState;
  } cases[] = {
      {true, true, true, true, "consistency_check", "running"},
      {false, true, true, true, "copyback", "error"},
      {false, false, false, true, "transform", ""},
      {false, false, false, false, "none", ""},
  };
  for (const Case& c : cases) {
    entity::DriveGroupEntity dg = Group();
    dg.CcRunning = c.cc;
    dg.CcError = c.ccError;
    dg.CopybackRunning = c.copyback;
    dg.TransformRunning = c.transform;
    EXPECT_EQ(parseDriveGroupInfo(dg, {}).SecondState, c.second);
    EXPECT_EQ(parseDriveGroupDetail(dg, 0).CcState, c.ccState) << c.second;
  }
}

// 31 is the last shift that gives a size and 32 the first that gives 0; 40 shows that larger
// shifts stay at 0.
TEST(DriveGroupViewTest, StripSizeOfTheShift) {
  struct Case {
    uint32_t shift;
    uint64_t size;
  } cases[] = {{0, 4096}, {4, 65536}, {31, uint64_t{4096} << 31}, {32, 0}, {40, 0}};
  for (const Case& c : cases) {
    entity::DriveGroupEntity dg = Group();
    dg.StripShift = c.shift;
    EXPECT_EQ(parseDriveGroupDetail(dg, 0).StripSize, c.size) << c.shift;
  }
}

// Pins names, key order and value formats of the whole detail in one text. The uuid's time bits
// give a created_at of the base plus 5000, and 1 of 3 gives a progress of 33.
TEST(DriveGroupViewTest, DetailGolden) {
  entity::DriveGroupEntity dg = Group(core::DGS_RESYNC);
  // Covers three kinds of member: a normal drive, a null reference that must vanish, and a drive
  // with uuid 0 that must stay as an empty text. With the copyback destination the list becomes
  // "17", "", "20".
  dg.PhysicalDrives = {SharedDrive(0x11, 1), nullptr, SharedDrive(0, 0)};
  dg.CopybackRunning = true;
  // The source is also the first member and must appear in the list once, since only the
  // destination is appended.
  dg.CopybackSrcPD = SharedDrive(0x11, 1);
  dg.CopybackDstPD = SharedDrive(0x14, 4);
  dg.SyncCurPos = 1;
  dg.SyncEndPos = 3;
  dg.RebuildSpeed = core::DGSM_HIGH;
  dg.JournalMode = core::DGJ_UNKNOWN;
  dg.StripShift = 4;
  dg.Used = 10 * kGiB;
  dg.UpdatedAt = 1700000000;
  const char* golden =
      R"({"uuid":"20971520009","id":"DG-1","size":107374182400,"used_size":10737418240,)"
      R"("mode":"raid5","state":"resync","second_state":"copyback","pd_uuids":["17","","20"],)"
      R"("vd_num":2,"rebuild_speed":"high","cc_speed":"placeholder","init_speed":"placeholder",)"
      R"("resync_speed":"placeholder","copyback_speed":"placeholder",)"
      R"("transform_speed":"placeholder","auto_failover":false,"spdk_bdev":false,"cc_state":"",)"
      R"("sync_progress":33,"sync_estimate_time":0,"prefer_controller":{"id":"","uuid":""},)"
      R"("running_controller":{"id":"","uuid":""},"nqn":"","vendor":"","model":"","serial":"",)"
      R"("fw_rev":"","strip_size":65536,"journal_support":false,"journal_mode":"unknown",)"
      R"("cur_pd_vwc":false,"saved_pd_vwc":false,"all_ssd":false,"is_progressing":false,)"
      R"("can_delete":false,"can_create_vd":true,"is_pd_support_vwc":false,)"
      R"("is_pd_vwc_always_on":false,"can_manual_online":false,"is_rescue_mode_enabled":false,)"
      R"("copyback_running":true,"copyback_src_pd_uuid":"17","copyback_src_pd_id":"PD-1",)"
      R"("copyback_dst_pd_uuid":"20","copyback_dst_pd_id":"PD-4","is_md":false,"cc_error":false,)"
      R"("assumed_clean":false,"created_at":1609459205000,"updated_at":1700000000})";
  EXPECT_EQ(respond::Encode(parseDriveGroupDetail(dg, 2)).dump(), golden);

  // Without members or a copyback the list must be null; an empty array would fail here.
  entity::DriveGroupEntity empty = Group();
  EXPECT_EQ(respond::Encode(parseDriveGroupDetail(empty, 0))["pd_uuids"], nullptr);
}

// Spells out the full lists of states and modes, so an enumerator added inside the offered range,
// or a renamed one, fails this test. The unused operator and values encode as an empty text and
// null.
TEST(DriveGroupViewTest, FilterOfferGolden) {
  auto cx = std::make_shared<entity::ControllerEntity>();
  cx->Id = 2;
  EXPECT_EQ(respond::Encode(getDGListFilterOption({cx})).dump(),
            R"({"state":{"op_options":["in"],"options":["offline","optimal","degraded",)"
            R"("partially_degraded","recovery","failed","init","resync","rescue"],)"
            R"("operator":"","values":null},"mode":{"op_options":["in"],"options":["raid0",)"
            R"("raid1","raid10","raid5","raid6"],"operator":"","values":null},)"
            R"("running_controller":{"op_options":["in"],"options":["CX-2"],"operator":"",)"
            R"("values":null},"size":{"op_options":["ge","le"],"options":null,"operator":"",)"
            R"("values":null},"used_size":{"op_options":["ge","le"],"options":null,)"
            R"("operator":"","values":null}})");
}

TEST(ControllerViewTest, SensorsAndRunningGroups) {
  entity::ControllerEntity cx;
  cx.Uuid = uint64_t{7} << 22;
  cx.Id = 0;
  cx.GpuUuid = "GPU-a";
  cx.SerialNumber = "S1";
  cx.Temperature = 99;  // the entity's own reading is never shown
  // Builds a group with a chosen runner; passing nullptr stands for a group that runs nowhere.
  auto runningOn = [](int id, uint64_t uuid, entity::ControllerRef runner) {
    auto dg = std::make_shared<entity::DriveGroupEntity>();
    dg->Id = id;
    dg->Uuid = uuid;
    dg->RunningController = std::move(runner);
    return dg;
  };
  // A copy with the same uuid at another address, so the groups match only if the view compares
  // uuids.
  auto self = std::make_shared<entity::ControllerEntity>(cx);
  auto other = std::make_shared<entity::ControllerEntity>();
  other->Uuid = 99;
  // Groups 0 and 2 belong to the controller. Group 1 has another runner, group 3 has none, and
  // group 8 is an MD group that must be left out although its runner matches.
  std::vector<entity::DriveGroupRef> dgs = {runningOn(0, 0, self), runningOn(1, 11, other),
                                            runningOn(2, 12, self), runningOn(3, 13, nullptr),
                                            runningOn(8, 18, self)};
  // In the last case the first reading matches by uuid and the third by serial, with a stranger
  // between them; the third must win although a uuid match came first.
  struct Case {
    const char* what;
    std::vector<GpuReading> readings;
    int32_t temperature, fan;
  } cases[] = {
      {"no reading", {}, -1, -1},
      {"other GPU only", {{"GPU-b", "S2", 50, 60}}, -1, -1},
      {"by uuid then by serial: the last wins",
       {{"GPU-a", "", 40, 1000}, {"GPU-c", "S2", 1, 1}, {"", "S1", 45, 1200}},
       45,
       1200},
  };
  for (const Case& c : cases) {
    ControllerInfo info = parseController(cx, dgs, c.readings);
    EXPECT_EQ(info.Temperature, c.temperature) << c.what;
    EXPECT_EQ(info.FanSpeed, c.fan) << c.what;
  }
  // The time bits hold 7, so created_at ends in 7 milliseconds past the base, and group 0 shows
  // its zero uuid as an empty text.
  ControllerInfo info = parseController(cx, dgs, {});
  EXPECT_EQ(respond::Encode(info).dump(),
            R"({"uuid":"29360128","id":"CX-0","gpu_uuid":"GPU-a","fullname":"",)"
            R"("serial_number":"S1","running_dg_uuids":[{"id":"DG-0","uuid":""},)"
            R"({"id":"DG-2","uuid":"12"}],"numa_node":0,"state":"init","temperature":-1,)"
            R"("fan_speed":-1,"is_progressing":false,"created_at":1609459200007,"updated_at":0})");
  // The same groups seen from the other controller give just group 1.
  EXPECT_EQ(respond::Encode(parseController(*other, dgs, {}))["running_dg_uuids"].dump(),
            R"([{"id":"DG-1","uuid":"11"}])");
  // A controller that runs nothing must give an empty array here, not null as the member list of a
  // drive group does.
  entity::ControllerEntity idle;
  idle.Uuid = 98;
  EXPECT_EQ(respond::Encode(parseController(idle, dgs, {}))["running_dg_uuids"],
            respond::Json::array());
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
