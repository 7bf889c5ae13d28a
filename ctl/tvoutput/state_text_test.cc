// State texts of drives and groups, and the table printer's layout rules.

#include "ctl/tvoutput/state_text.h"

#include <gtest/gtest.h>

#include "ctl/tvoutput/table.h"

namespace tolvactl {
namespace {

// One message is changed step by step, so fields set earlier still count in later checks. Each
// step therefore depends on the order of the setters above it.
TEST(StateTextTest, DriveGroupStates) {
  tvapi::DriveGroupAbstract dg;
  dg.set_dg_id(1);
  dg.set_state(tvapi::DGS_OPTIMAL);
  dg.set_cc_running(true);
  dg.set_cc_error(true);
  StateText text = GetDGAState(dg);
  EXPECT_EQ(text.state, "OPTIMAL(cc!)");
  EXPECT_EQ(text.progress, "");
  EXPECT_EQ(text.status, "");
  dg.set_cc_running(false);
  dg.set_state(tvapi::DGS_RECOVERY);
  // Group 1 differs from rebuilding group 0, which makes it pending. The error flag is still set
  // from the first step, hence the "(!)" in the state.
  dg.set_rebuilding_dg_id(0);
  text = GetDGAState(dg);
  EXPECT_EQ(text.state, "RECOVERY(!)");
  EXPECT_EQ(text.status, "pending");
  dg.set_cc_error(false);
  dg.set_state(tvapi::DGS_RESYNC);
  // The current position was never set and is 0, so this is 0 / 0; setting it to 1 below turns the
  // result into infinity.
  dg.set_sync_end_pos(0);
  EXPECT_EQ(GetDGAState(dg).progress, "NaN%");
  dg.set_sync_cur_pos(1);
  EXPECT_EQ(GetDGAState(dg).progress, "+Inf%");
  // The value 77 is not declared in the enumeration, so its number is expected as the state.
  dg.set_state(static_cast<tvapi::DriveGroupState>(77));
  EXPECT_EQ(GetDGAState(dg).state, "77");
}

TEST(StateTextTest, RebuildingDriveStatus) {
  tvapi::PhysicalDriveInfo pd;
  pd.set_state(tvapi::PDS_REBUILD);
  pd.set_rebuild_cur_pos(1);
  pd.set_rebuild_end_pos(3);
  pd.set_dg_id(0);
  pd.set_rebuilding_dg_id(1);
  // The hotspare name is set on purpose: the state must still read plain "REBUILD" in every case.
  pd.set_hotspare("global");
  struct Case {
    tvapi::DriveGroupState dg_state;
    std::string status;
  };
  // The drive's group is 0 and the rebuilding group 1 throughout, which matters only for the
  // recovery case. Degraded stands for the states that fall to the default branch.
  for (const auto& c : std::vector<Case>{{tvapi::DGS_RECOVERY, "pending"},
                                         {tvapi::DGS_FAILED, "failed"},
                                         {tvapi::DGS_RESCUE, "failed"},
                                         {tvapi::DGS_RESYNC, "pending"},
                                         {tvapi::DGS_DEGRADED, "in-progress"}}) {
    pd.set_dg_state(c.dg_state);
    StateText text = GetPDAState(pd);
    EXPECT_EQ(text.state, "REBUILD");
    EXPECT_EQ(text.progress, "33.33%");
    EXPECT_EQ(text.status, c.status);
  }
  EXPECT_EQ(TransformState("DGS_PARTIALLY_DEGRADED"), "PARTIALLY_DEGRADED");
}

TEST(TableTest, RowCountAlignmentAndRowLines) {
  std::vector<TableColumn> columns = {{"vd_id", true}, {"Name"}};
  // The "ü" takes two bytes but one column, so its row lines up only if widths count code points.
  // Three rows are also the most that leave the first heading without a count.
  std::vector<TableRow> three = {{"1", "a"}, {"22", "b"}, {"3", "ü"}};
  EXPECT_EQ(FormatTable(columns, three, 0, false),
            "│───────│──────│\n"
            "│ VD ID │ NAME │\n"
            "│───────│──────│\n"
            "│     1 │ a    │\n"
            "│    22 │ b    │\n"
            "│     3 │ ü    │\n"
            "│───────│──────│\n");
  std::vector<TableRow> four = {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "dd ee"}};
  // The limit of 2 splits "dd ee" into two lines but leaves the longer headings whole. Rules
  // appear between rows, not inside the wrapped one, and the last row is followed only by the
  // closing rule.
  EXPECT_EQ(FormatTable(columns, four, 2, true),
            "│───────────│──────│\n"
            "│ VD ID (4) │ NAME │\n"
            "│───────────│──────│\n"
            "│         1 │ a    │\n"
            "│───────────│──────│\n"
            "│         2 │ b    │\n"
            "│───────────│──────│\n"
            "│         3 │ c    │\n"
            "│───────────│──────│\n"
            "│         4 │ dd   │\n"
            "│           │ ee   │\n"
            "│───────────│──────│\n");
}

}  // namespace
}  // namespace tolvactl
