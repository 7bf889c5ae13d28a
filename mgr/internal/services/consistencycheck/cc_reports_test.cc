// Reports made from CC events, and the records of finished checks taken from the engine.
#include "mgr/internal/services/consistencycheck/cc_reports.h"

#include <gtest/gtest.h>

#include "mgr/internal/services/consistencycheck/consistency_check_service.h"

namespace tolvamgr::services::consistencycheck {
namespace {

// Checks how CC events become reports and how finished sub-tasks become stored records. The first
// test runs a table of events through convertToReport; the second passes one state to refreshTasks
// three times, editing the task in between. This helper builds the events with a fixed id and
// timestamp, so the first test can check that both are carried into each report.
common::Event Event(const std::string& name, std::map<std::string, std::string> params) {
  common::Event e;
  e.Id = 77;
  e.Timestamp = 1766100000;
  e.Name = name;
  e.Params = std::move(params);
  return e;
}

// Blocks are expected last to first: "[10,20-29,30]" gives 30, 20-29, 10, with a range kept whole.
// Text between commas is not trimmed, hence " 6" from "[[5, 6]]", and an empty list still gives
// one report with an empty address. An event whose required parameter is absent gives no report,
// and for such rows the type is never compared.
TEST(CCReportsTest, ReportsByEventKind) {
  entity::DriveGroupEntity dg;
  dg.Id = 2;
  dg.Mode = common::DGM_RAID5;
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    std::vector<std::string> blocks;  // one report per entry, in order
    common::ConsistencyCheckState type;
    std::map<std::string, std::string> reportParams;
  } cases[] = {
      {"dg.cc_inconsist_found",
       {{"dg_inters", "[10,20-29,30]"}},
       {"30", "20-29", "10"},
       common::CCST_INCONSISTENT,
       {}},
      {"vd.inconsist_fixed",
       {{"dg_offsets", "[[5, 6]]"}},
       {" 6", "5"},
       common::CCST_INCONSISTENT,
       {}},
      {"dg.1_2_x_inconsist_found", {{"dg_offset", "[]"}}, {""}, common::CCST_INCONSISTENT, {}},
      {"vd.1_2_x_inconsist_fixed", {{"dg_inters", "[1]"}}, {}, common::CCST_UNKNOWN, {}},
      {"dg.cc_aborted_cx_migration",
       {{"cx_old", "0"}, {"cx_new", "1"}},
       {""},
       common::CCST_ABORTED,
       {{"origin_cx", "CX-0"}, {"new_cx", "CX-1"}}},
      {"dg.cc_aborted_cx_migration", {{"cx_old", "0"}}, {}, common::CCST_UNKNOWN, {}},
      {"dg.cc_aborted_dg_inactive",
       {{"dg_st", "offline"}},
       {""},
       common::CCST_ABORTED,
       {{"dg_state", "offline"}}},
      {"dg.cc_aborted_dg_inactive", {}, {}, common::CCST_UNKNOWN, {}},
      {"dg.cc_aborted_dg_deletion", {}, {""}, common::CCST_ABORTED, {}},
      {"dg.cc_aborted_inconsist", {}, {""}, common::CCST_INCONSISTENT, {}},
      {"dg.cc_completed_manual", {}, {""}, common::CCST_CONSISTENT, {}},
      {"dg.1_2_x_cc_completed", {}, {""}, common::CCST_CONSISTENT, {}},
      {"pd.state_failed", {}, {}, common::CCST_UNKNOWN, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reports = convertToReport(dg, Event(c.name, c.params));
    // This must stop the test on a mismatch, because the loop below indexes blocks by the report's
    // position.
    ASSERT_EQ(reports.size(), c.blocks.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].BlockAddr, c.blocks[i]);
      EXPECT_EQ(reports[i].Type, c.type);
      EXPECT_EQ(reports[i].Params, c.reportParams);
      EXPECT_EQ(reports[i].DgId, 2);
      EXPECT_EQ(reports[i].DgMode, common::DGM_RAID5);
      EXPECT_EQ(reports[i].Name, c.name);
      EXPECT_EQ(reports[i].Result, reportResultMap().at(c.name));
      EXPECT_EQ(reports[i].EventId, 77u);
      EXPECT_EQ(reports[i].Timestamp, 1766100000u);
    }
  }
  // A new event name in the map has to be counted here as well. The result text is not always the
  // event name without its prefix, as the deletion event shows.
  EXPECT_EQ(reportResultMap().size(), 15u);
  EXPECT_EQ(reportResultMap().at("dg.cc_aborted_dg_deletion"), "cc_aborted_dg_undetected");
}

// Only finished sub-tasks are recorded, and a finished one that differs in nothing but its
// error count is no change.
TEST(RefreshTasksTest, FinishedSubTasksReplaceTheirGroupsRecord) {
  // The state below holds this same task by pointer, so later edits to its sub-tasks are seen by
  // the next refreshTasks call.
  auto task = std::make_shared<entity::ConsistencyCheckTask>();
  task->Manual = true;
  task->Policy = common::CCP_AUTO_FIX;
  task->SubTasks = {
      {.StartedEpoch = 100, .EndEpoch = 200, .NrCcErrors = 3, .DgId = 1, .DgUuid = 0x11},
      {.StartedEpoch = 150, .EndEpoch = 0, .DgId = 2, .DgUuid = 0x22},
  };
  entity::ConsistencyCheckDetailEntity state;
  state.CurIdTasks = entity::CcTasksById{{1, task}};

  std::map<int, common::ConsistencyCheckTaskRecord> stored;
  EXPECT_TRUE(refreshTasks(stored, state));
  ASSERT_EQ(stored.size(), 1u);
  const auto& r = stored.at(1);
  EXPECT_EQ(r.CxId, 1);
  EXPECT_EQ(r.DgUuid, 0x11u);
  EXPECT_EQ(r.NrCcErrors, 3);
  EXPECT_TRUE(r.Manual);
  EXPECT_EQ(r.Policy, common::CCP_AUTO_FIX);
  EXPECT_EQ(r.EndEpoch, 200u);

  // The count goes from 3 to 9 with all else equal, so the stored record keeps 3.
  task->SubTasks[0].NrCcErrors = 9;
  EXPECT_FALSE(refreshTasks(stored, state));
  EXPECT_EQ(stored.at(1).NrCcErrors, 3);

  // A new end time replaces the whole record, which brings in the 9 skipped before. Group 2 now
  // has an end time and gets its first record.
  task->SubTasks[0].EndEpoch = 300;
  task->SubTasks[1].EndEpoch = 400;
  EXPECT_TRUE(refreshTasks(stored, state));
  EXPECT_EQ(stored.at(1).EndEpoch, 300u);
  EXPECT_EQ(stored.at(1).NrCcErrors, 9);
  EXPECT_EQ(stored.at(2).EndEpoch, 400u);
}

}  // namespace
}  // namespace tolvamgr::services::consistencycheck
