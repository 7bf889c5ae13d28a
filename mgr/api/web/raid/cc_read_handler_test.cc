// The consistency-check reads over the real consistency-check service: its records stored in
// the manager's configuration file, the engine's check state and drive groups from the fake
// engine's snapshot.
#include "mgr/api/web/raid/cc_read_handler.h"

#include <gtest/gtest.h>

#include "mgr/api/web/raid/change_test_fixture.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/services/consistencycheck/consistency_check_service.h"

namespace tolvamgr::api::web::raid {
namespace {

namespace cc = ::tolvamgr::services::consistencycheck;
using testing::AddGroup;
using testing::CcGroupsSnapshot;
using testing::Json;

// The reads never queue a task, look up an event or announce a change.
struct NoTasks : cc::TaskManager {
  int AddTask(std::shared_ptr<task::taskAction>) override { return 0; }
};
struct NoEvents : cc::EventManager {
  core::Result<std::vector<core::Event>> GetEventsForCCReport(
      const std::vector<std::string>&) override {
    // Reports in these tests therefore come from the stored configuration alone, with no events
    // added.
    return {};
  }
};
struct NoNotices : cc::ResourceNotifier {
  void NotifyResourceChanged(core::ResourceType) override {}
};

// The consistency-check groups and 1290 DG-10 RAID 1 degraded; the engine checks daily from
// 1766000000 and leaves DG-1 out.
tvapi::ManagedResourcesInfo CcReadSnapshot() {
  tvapi::ManagedResourcesInfo info = CcGroupsSnapshot();
  AddGroup(info, 1290, 10, tvapi::DGM_RAID1, tvapi::DGS_DEGRADED);
  // The expected answer of the setting test rests on these values: the setting stored in SetUp has
  // neither a base epoch nor an excluded group, so 1766000000 and DG-1 can only come from the
  // engine.
  auto* setting = info.mutable_cc_info()->mutable_setting();
  setting->set_schedule_mode(tvapi::CCS_DAILY);
  setting->set_schedule_base_epoch(1766000000);
  setting->set_cc_policy(tvapi::CCP_AUTO_FIX);
  setting->add_excluded_dg_ids(1);
  setting->add_excluded_dg_uuids(1281);
  // DG-1 is being checked by hand, at 1 of 3.
  tvapi::ConsistencyCheckTaskInfo& task = (*info.mutable_cc_info()->mutable_cur_tasks())[0];
  // SetUp stores no record for DG-1, so its row in the task table is made from this entry. A start
  // without an end makes it progressing, and position 1 of 3 makes it 33 percent.
  task.set_running(true);
  task.set_manual(true);
  task.set_started_epoch(1766000100);
  task.set_cur_idx(0);
  auto* sub = task.add_sub_tasks();
  sub->set_dg_id(1);
  sub->set_dg_uuid(1281);
  sub->set_cur_pos(1);
  sub->set_end_pos(3);
  sub->set_started_epoch(1766000100);
  return info;
}

// Leaves the mode unset although the rows are expected to show raid5 and raid1, so the mode has to
// be filled in between the stored record and the row.
core::ConsistencyCheckTaskRecord TaskRecord(int dgId, uint64_t dgUuid) {
  core::ConsistencyCheckTaskRecord r;
  r.DgId = dgId;
  r.DgUuid = dgUuid;
  r.CxId = 0;
  return r;
}

// Leaves the block address, result and parameters empty; SetUp fills them for the first report
// only, so the tests see both a full and a bare report.
core::ConsistencyCheckReport StoredReport(int dgId, core::DriveGroupMode mode,
                                          core::ConsistencyCheckState type, uint64_t timestamp) {
  core::ConsistencyCheckReport r;
  r.DgId = dgId;
  r.DgMode = mode;
  r.Type = type;
  r.Timestamp = timestamp;
  return r;
}

// Every test starts from the same stored records and engine snapshot. MakeCcRecords hands conf_ to
// the service, so conf_ has to be set before that method runs, and SetUp therefore creates and
// fills it ahead of Start.
class ConsistencyCheckReadTest : public testing::ChangeFixture {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<mgrconfig::MGRConfig>(
        "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.conf",
        "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.conf.lock");
    core::ConsistencyCheckInfo stored;
    stored.Setting.ScheduleMode = core::CCS_DAILY;
    stored.Setting.Policy = core::CCP_AUTO_FIX;
    // DG-10 ended without a start, DG-0 was stopped after finding errors.
    stored.Tasks[10] = TaskRecord(10, 1290);
    // With StartedEpoch still 0, TaskState reaches its last return and gives aborted, although the
    // Aborted flag is false; progress is then 100.
    stored.Tasks[10].EndEpoch = 1766000500;
    stored.Tasks[0] = TaskRecord(0, 1280);
    stored.Tasks[0].StartedEpoch = 1766000100;
    // The flag together with two errors gives inconsistent rather than aborted. Progress is 100
    // because the state is a finished one; the position alone, 2 of 3, would give 66.
    stored.Tasks[0].Aborted = true;
    stored.Tasks[0].NrCcErrors = 2;
    stored.Tasks[0].CurPos = 2;
    stored.Tasks[0].EndPos = 3;
    // Neither in id order nor in name order: 0, 10, 1. The report test can thus tell that the
    // answer keeps the stored order, and DG-1 gets index 2 in its report id.
    stored.Reports = {StoredReport(0, core::DGM_RAID5, core::CCST_INCONSISTENT, 1766000200),
                      StoredReport(10, core::DGM_RAID1, core::CCST_ABORTED, 1766000300),
                      StoredReport(1, core::DGM_RAID6, core::CCST_INCONSISTENT, 1766000400)};
    stored.Reports[0].BlockAddr = "0x10";
    stored.Reports[0].Result = "fixed";
    stored.Reports[0].Params = {{"lba", "16"}};
    conf_->UpdateCCInfo(stored);
    Start(CcReadSnapshot());
  }
  // Tasks, events and notices are stubbed, while the configuration and the orchestrator are those
  // of the fixture, so a read runs through the real service and the real adapter.
  std::shared_ptr<ConsistencyCheckRecords> MakeCcRecords() override {
    service_ = std::make_shared<cc::ConsistencyCheckService>(
        std::make_shared<NoTasks>(), std::make_shared<cc::ConfigOver<mgrconfig::MGRConfig>>(conf_),
        std::make_shared<NoEvents>(), std::make_shared<NoNotices>(), engine_.orch);
    return std::make_shared<CcRecordsOver<cc::ConsistencyCheckService>>(service_);
  }
  // The envelope of a list asked for with an empty object: no sorting key and no page limit. The
  // total is passed apart from the rows.
  static Json List(const Json& rows, int total, const Json& filter = Json::object()) {
    return Json{{"code", 0},
                {"data", rows},
                {"metadata",
                 {{"total_count", total},
                  {"filter", filter},
                  {"sorting", {{"key", ""}, {"ascending", false}}},
                  {"pagination", {{"limit", 0}, {"page", 0}}}}}};
  }

  std::shared_ptr<mgrconfig::MGRConfig> conf_;
  std::shared_ptr<cc::ConsistencyCheckService> service_;
};

// The snapshot has six drive groups, yet three rows are expected, because the table lists task
// records and not groups. DG-10 comes last here since no DG-2 has a record.
TEST_F(ConsistencyCheckReadTest, TaskRowsShowStateAndProgressInNameOrder) {
  Json answer = Call("GetCcTask", "{}");
  ASSERT_EQ(answer["code"], 0) << answer.dump();
  // An ASSERT, since the loop below indexes three rows and must not run on a shorter list.
  ASSERT_EQ(answer["data"].size(), 3u) << answer.dump();
  struct Row {
    const char* id;
    const char* uuid;
    const char* mode;
    const char* state;
    int progress;
  } expected[] = {{"DG-0", "1280", "raid5", "inconsistent", 100},
                  {"DG-1", "1281", "raid6", "progressing", 33},
                  {"DG-10", "1290", "raid1", "aborted", 100}};
  for (size_t i = 0; i < 3; ++i) {
    const Json& row = answer["data"][i];
    EXPECT_EQ(row["dg_id"], expected[i].id);
    EXPECT_EQ(row["dg_uuid"], expected[i].uuid);
    EXPECT_EQ(row["cx_id"], "CX-0");
    EXPECT_EQ(row["dg_mode"], expected[i].mode);
    EXPECT_EQ(row["state"], expected[i].state) << row.dump();
    EXPECT_EQ(row["progress"], expected[i].progress) << row.dump();
  }
  EXPECT_EQ(answer["data"][1]["manual"], true);
  EXPECT_EQ(answer["data"][1]["running"], true);
  // The task entry sets no policy, and the row doesn't borrow the auto_fix of the schedule
  // setting.
  EXPECT_EQ(answer["data"][1]["policy"], "none");
  // A sorting key of the request sorts again.
  Json sorted = Call("GetCcTask", R"({"sorting":{"key":"progress","ascending":true}})");
  // 33 sorts ahead of the two rows at 100. Those two tie on the key, so progress settles only the
  // first place.
  EXPECT_EQ(sorted["data"][0]["dg_id"], "DG-1");
  // Pagination has to be an object; a text in its place is refused with the bad-request code.
  EXPECT_EQ(Call("GetCcTask", R"({"pagination":"x"})")["code"], 201);
}

// A single object is answered with null metadata, unlike the lists, and the uuid of an excluded
// group is text while the epoch stays a number.
TEST_F(ConsistencyCheckReadTest, TheSettingNamesItsModePolicyAndExcludedGroups) {
  EXPECT_EQ(Call("GetCcSetting", ""),
            (Json{{"code", 0},
                  {"data",
                   {{"schedule_mode", "daily"},
                    {"schedule_base_epoch", 1766000000},
                    {"excluded_dgs", {{{"id", "DG-1"}, {"uuid", "1281"}}}},
                    {"policy", "auto_fix"}}},
                  {"metadata", nullptr}}));
}

TEST_F(ConsistencyCheckReadTest, CandidatesFollowTheManualAndTheExclusionRules) {
  auto row = [](const char* id, const char* uuid, const char* mode, const char* state,
                bool selectable, bool md, bool invalid) {
    return Json{{"id", id},
                {"uuid", uuid},
                {"mode", mode},
                {"state", state},
                {"can_be_selected", selectable},
                {"is_md", md},
                {"is_invalid_state", invalid}};
  };
  // Each refused row has its own reason: DG-2 is RAID 0 in a good state, DG-3 is offline, DG-8 is
  // the MD group and DG-10 is degraded. DG-1 shows that partially degraded still passes. DG-8
  // stands before DG-10 because candidates are ordered by number.
  EXPECT_EQ(Call("GetCcManualTaskCandidates", "{}"),
            List({row("DG-0", "1280", "raid5", "optimal", true, false, false),
                  row("DG-1", "1281", "raid6", "partially_degraded", true, false, false),
                  row("DG-2", "1282", "raid0", "optimal", false, false, false),
                  row("DG-3", "1283", "raid5", "offline", false, false, true),
                  row("DG-8", "1288", "raid5", "optimal", false, true, false),
                  row("DG-10", "1290", "raid1", "degraded", false, false, true)},
                 6));
  Json excluded = Call("GetCcExcludeDGCandidates", "{}");
  ASSERT_EQ(excluded["data"].size(), 6u);
  std::vector<bool> selectable;
  for (const Json& r : excluded["data"]) selectable.push_back(r["can_be_selected"]);
  // In the order 0, 1, 2, 3, 8, 10: only the MD group DG-8 stays refused, while RAID 0, offline
  // and degraded groups may all be excluded.
  EXPECT_EQ(selectable, (std::vector<bool>{true, true, true, true, false, true}));
}

TEST_F(ConsistencyCheckReadTest, ReportsAndTheirFilterOptions) {
  Json options = Call("CcReportListFilterOptions", "");
  ASSERT_EQ(options["code"], 0) << options.dump();
  EXPECT_EQ(options["metadata"], nullptr);
  const Json& o = options["data"];
  std::vector<std::string> ids = o["dg_id"]["options"];
  // Sorted as text so that the comparison doesn't depend on the order of the options; DG-10 then
  // precedes DG-2.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"DG-0", "DG-1", "DG-10", "DG-2", "DG-3", "DG-8"}));
  EXPECT_EQ(o["dg_mode"]["options"], Json({"raid0", "raid1", "raid10", "raid5", "raid6"}));
  // The order of the enum's values, which the options keep.
  EXPECT_EQ(o["state"]["options"],
            Json({"inconsistent", "aborted", "pending", "progressing", "consistent"}));
  for (const char* key : {"dg_id", "dg_mode", "state", "timestamp"}) {
    EXPECT_EQ(o[key]["op_options"], Json({"in"})) << key;
  }

  Json all = Call("GetReport", "{}");
  ASSERT_EQ(all["code"], 0) << all.dump();
  ASSERT_EQ(all["data"].size(), 3u);
  EXPECT_EQ(all["data"][0], (Json{{"dg_id", "DG-0"},
                                  {"dg_mode", "raid5"},
                                  {"state", "inconsistent"},
                                  {"result", "fixed"},
                                  {"block_address", "0x10"},
                                  {"timestamp", 1766000200},
                                  {"params", {{"lba", "16"}}},
                                  {"report_id", "1766000200-4-0"}}));
  // A report without parameters answers an empty object, not null.
  EXPECT_EQ(all["data"][1]["params"], Json::object());
  // The last part is the position in the stored list, and the 5 is the number of RAID 6 in the
  // mode enum.
  EXPECT_EQ(all["data"][2]["report_id"], "1766000400-5-2");

  Json inconsistent =
      Call("GetReport", R"({"filter":{"state":{"operator":"in","values":["inconsistent"]}}})");
  ASSERT_EQ(inconsistent["code"], 0) << inconsistent.dump();
  // The total counts the rows left after filtering, 2 of the 3 stored, and these keep their stored
  // order.
  EXPECT_EQ(inconsistent["metadata"]["total_count"], 2);
  EXPECT_EQ(inconsistent["data"][1]["dg_id"], "DG-1");
  // A value the options do not offer is refused.
  EXPECT_EQ(
      Call("GetReport", R"({"filter":{"dg_id":{"operator":"in","values":["DG-99"]}}})")["code"],
      201);
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
