/*
 * Sends requests to the drive-group settings routes over one fixed snapshot and checks the answer,
 * the queued action, the edit that reaches the scripted engine and the recorded event. Refusals
 * and accepted settings are tables, each run through one loop. Task ids count up from 1 within a
 * test, so the expected ids depend on the order of the calls. Uuids are written in decimal here,
 * the form the JSON bodies carry.
 */
#include "mgr/api/web/raid/dg_settings_handler.h"

#include <gtest/gtest.h>

#include "mgr/api/web/raid/change_test_fixture.h"

namespace tolvamgr::api::web::raid {
namespace {

using testing::Event;
using testing::Json;
using testing::kAll;

// This is 16777216 sectors, the size of the group's member; half of it, 8388608, is given to the
// drives that must be turned down as too small.
constexpr uint64_t kGroupDriveSectors = 1 << 24;

// Group 0 (1280: optimal, no journal) has member 17; group 1 (1281: failed, with journal
// support); the MD group 1288. Drive 18 is free, 19 free but too small, 20 a global spare,
// 21 a spare dedicated to group 0; controller 96.
tvapi::ManagedResourcesInfo DgSettingsSnapshot() {
  tvapi::ManagedResourcesInfo info;
  auto group = [&](uint64_t uuid, int id, tvapi::DriveGroupState state) {
    auto* dg = info.add_dgs();
    dg->set_uuid(uuid);
    dg->set_dg_id(id);
    dg->set_state(state);
    dg->set_mode(tvapi::DGM_RAID5);
    return dg;
  };
  group(1280, 0, tvapi::DGS_OPTIMAL)->add_pd_uuids(17);
  group(1281, 1, tvapi::DGS_FAILED)->set_journal_support(true);
  group(1288, 8, tvapi::DGS_OPTIMAL);
  auto drive = [&](uint64_t uuid, tvapi::PhysicalDriveState state, uint64_t sectors) {
    auto* pd = info.add_pds();
    pd->set_uuid(uuid);
    // Drive ids follow from the uuids: 17 is drive 1, 20 is drive 4, 21 is drive 5. The list
    // answers show these ids, as "PD-4" and the like.
    pd->set_pd_id(static_cast<int>(uuid - 16));
    pd->set_state(state);
    pd->set_sector_num(sectors);
    return pd;
  };
  drive(17, tvapi::PDS_ONLINE, kGroupDriveSectors)->set_dg_uuid(1280);
  drive(18, tvapi::PDS_UNCONFIGURED_GOOD, kGroupDriveSectors);
  drive(19, tvapi::PDS_UNCONFIGURED_GOOD, kGroupDriveSectors / 2);
  drive(20, tvapi::PDS_UNCONFIGURED_GOOD, kGroupDriveSectors)->set_is_global_hotspare(true);
  drive(21, tvapi::PDS_UNCONFIGURED_GOOD, kGroupDriveSectors)->add_hotspares(1280);
  auto* cx = info.add_cxs();
  cx->set_uuid(96);
  cx->set_id(1);
  cx->set_state(tvapi::CTS_ONLINE);
  return info;
}

struct DgSettingsCase {
  std::string handler;
  std::string body;
  std::map<std::string, std::string> params;
  Json answer;
};

class DriveGroupSettingsTest : public testing::ChangeFixture {
 protected:
  void SetUp() override { Start(DgSettingsSnapshot()); }
  void Expect(const std::vector<DgSettingsCase>& cases) {
    // EXPECT rather than ASSERT, so that one wrong row does not hide the rows after it; the
    // streamed handler and body tell which row failed.
    for (const DgSettingsCase& c : cases) {
      EXPECT_EQ(Call(c.handler, c.body, c.params), c.answer) << c.handler << " " << c.body;
    }
  }
  // The attribute and value the engine was last sent for a group.
  std::string LastEdit() {
    auto sent = engine_.server.RequestsAs<tvapi::DriveGroupEditRequest>("DriveGroupEdit");
    // Calling back() on an empty list would be undefined, so a group never edited gives an empty
    // string.
    if (sent.empty()) return "";
    return sent.back().attr() + "=" + sent.back().val();
  }
  std::string ActionName(int id) { return tasks_->GetTask(id).value.ActionName; }
};

const std::map<std::string, std::string> kDg0{{"uuid", "1280"}};
const std::map<std::string, std::string> kDg1{{"uuid", "1281"}};
const std::map<std::string, std::string> kMd{{"uuid", "1288"}};

TEST_F(DriveGroupSettingsTest, RefusalsFollowEachRoutesOrderAndQueueNothing) {
  // In ["18","19"] drive 18 would be accepted alone, so the 1307 comes from 19 and the whole batch
  // falls with it. ["21","20"] does the same for removal, 21 being dedicated and 20 global. On the
  // MD group an add answers 1410, but a batch removal 1307 and a single removal 201, because those
  // routes replace the precheck's code.
  Expect({
      {"SetDgRebuildSpeed", R"({"speed":"high"})", {{"uuid", "x"}}, Refusal(201, "")},
      {"SetDgRebuildSpeed",
       R"({"speed":"high"})",
       {{"uuid", "999"}},
       Refusal(1400, "target resource not found")},
      {"SetDgInitSpeed", "", kDg0, Refusal(201, "invalid request body")},
      {"SetDgCcSpeed", R"({"speed":""})", kDg0, Refusal(201, "invalid request body")},
      {"SetDgResyncSpeed", R"({"speed":"high"})", kMd, Refusal(1410, "")},
      {"SetDgController", R"({"cx_uuid":"x"})", kDg0, Refusal(201, "failed to parse string: x")},
      {"SetDgController", R"({"cx_uuid":"999"})", kDg0, Refusal(1000, "target resource not found")},
      {"SetDgController", R"({"cx_uuid":"96"})", kMd, Refusal(1410, "")},
      {"SetDgAutoFailover", "", kDg0, Refusal(201, "invalid request body")},
      {"SetDgSpdkBdev", R"({"enable":true})", kMd, Refusal(1410, "")},
      {"SetDgJournalMode", R"({"mode":"degrade_only"})", kDg0, Refusal(1421, "")},
      {"SetDgJournalMode", "{}", kDg0, Refusal(1421, "")},
      {"SetDGRescueMode", "", kDg0, Refusal(1420, "")},
      {"SetDGRescueMode", "", kMd, Refusal(1410, "")},
      {"LocateDG", "", kDg0, Refusal(201, "invalid request body")},
      {"LocateDG", "{}", kMd, Refusal(1410, "")},
      {"AddDGHotsparePDs", R"({"pd_uuids":null})", kDg0, Refusal(201, "invalid request body")},
      {"AddDGHotsparePDs", R"({"pd_uuids":["18","x"]})", kDg0,
       Refusal(201, "failed to parse string: x")},
      {"AddDGHotsparePDs", R"({"pd_uuids":["18","999"]})", kDg0,
       Refusal(1300, "target resource not found")},
      // Too small, a member, a global spare, already dedicated here.
      {"AddDGHotsparePDs", R"({"pd_uuids":["18","19"]})", kDg0, Refusal(1307, "")},
      {"AddDGHotsparePDs", R"({"pd_uuids":["17"]})", kDg0, Refusal(1307, "")},
      {"AddDGHotsparePDs", R"({"pd_uuids":["20"]})", kDg0, Refusal(1307, "")},
      {"AddDGHotsparePDs", R"({"pd_uuids":["21"]})", kDg0, Refusal(1307, "")},
      {"AddDGHotsparePDs", R"({"pd_uuids":["18"]})", kMd, Refusal(1410, "")},
      // The removals answer fixed codes whatever the precheck gave.
      {"RemoveDGHotsparePDBatch", R"({"pd_uuids":["21","20"]})", kDg0, Refusal(1307, "")},
      {"RemoveDGHotsparePDBatch", R"({"pd_uuids":["21"]})", kMd, Refusal(1307, "")},
      {"RemoveDGHotsparePD", "", {{"uuid", "1280"}, {"pd_uuid", "20"}}, Refusal(201, "")},
      {"RemoveDGHotsparePD", "", {{"uuid", "1288"}, {"pd_uuid", "21"}}, Refusal(201, "")},
      {"RemoveDGHotsparePD",
       "",
       {{"uuid", "1280"}, {"pd_uuid", ""}},
       Refusal(201, "empty input string")},
  });
  EXPECT_EQ(TaskCount(), 0u);
}

struct Sent {
  std::string handler;
  std::string body;
  std::map<std::string, std::string> params;
  std::string action;
  std::string edit;  // what the engine was sent
  Event event;
};

TEST_F(DriveGroupSettingsTest, EachSettingSendsItsAttributeAndRecordsItsEvent) {
  // The rows show how words are normalised: "High" is sent as high, "warp" as placeholder, and {}
  // as journal=unknown or locating=stop. Group 0 takes always_off although it has no journal
  // support, while degrade_only is refused there. Action names are compared letter by letter,
  // including the lower-case start of disableDriveGroupSpdkBdev.
  const std::vector<Sent> cases = {
      {"SetDgRebuildSpeed",
       R"({"speed":"High"})",
       kDg0,
       "SetDriveGroupRebuildSpeed",
       "rebuild_speed=high",
       {1036, {{"dg_id", "0"}, {"speed", "high"}}}},
      {"SetDgInitSpeed",
       R"({"speed":"extreme"})",
       kDg0,
       "SetDriveGroupInitSpeed",
       "init_speed=extreme",
       {1038, {{"dg_id", "0"}, {"speed", "extreme"}}}},
      {"SetDgCcSpeed",
       R"({"speed":"warp"})",
       kDg0,
       "SetDriveGroupCcSpeed",
       "cc_speed=placeholder",
       {1042, {{"dg_id", "0"}, {"speed", "placeholder"}}}},
      {"SetDgController",
       R"({"cx_uuid":"96"})",
       kDg0,
       "SetDriveGroupController",
       "controller=1",
       {1044, {{"cx_id", "1"}, {"dg_id", "0"}}}},
      {"SetDgAutoFailover",
       R"({"enable":false})",
       kDg0,
       "DisableDriveGroupAutoFailover",
       "auto_failover=disable",
       {1048, {{"dg_id", "0"}}}},
      {"SetDgSpdkBdev",
       R"({"enable":false})",
       kDg0,
       "disableDriveGroupSpdkBdev",
       "spdk_bdev=disable",
       {1052, {{"dg_id", "0"}}}},
      {"SetDgSpdkBdev",
       R"({"enable":true})",
       kDg0,
       "EnableDriveGroupSpdkBdev",
       "spdk_bdev=enable",
       {1050, {{"dg_id", "0"}}}},
      {"SetDgJournalMode",
       R"({"mode":"always_off"})",
       kDg0,
       "SetDriveGroupJournalMode",
       "journal=always_off",
       {1054, {{"dg_id", "0"}, {"mode", "always_off"}}}},
      {"SetDgJournalMode",
       "{}",
       kDg1,
       "SetDriveGroupJournalMode",
       "journal=unknown",
       {1054, {{"dg_id", "1"}, {"mode", "unknown"}}}},
      {"SetDGRescueMode",
       "",
       kDg1,
       "SetDriveGroupRescueMode",
       "rescue_mode=on",
       {1056, {{"dg_id", "1"}}}},
      {"LocateDG",
       R"({"locate":true})",
       kDg0,
       "LocateDriveGroup",
       "locating=start",
       {1032, {{"dg_id", "0"}}}},
      {"LocateDG", "{}", kDg0, "UnlocateDriveGroup", "locating=stop", {1034, {{"dg_id", "0"}}}},
  };
  int id = 0;
  for (const Sent& c : cases) {
    // Each row must take exactly one task id, so a failure ends the test: going on would compare
    // the later rows against wrong ids.
    ASSERT_EQ(Call(c.handler, c.body, c.params), Submitted(++id)) << c.handler << " " << c.body;
    // The result is taken first, since the edit and the event exist only once the task has run.
    EXPECT_EQ(Result(id), "Success") << c.action;
    EXPECT_EQ(ActionName(id), c.action);
    EXPECT_EQ(LastEdit(), c.edit) << c.action;
    // The fixture is not reset between rows, so edits and events pile up and only the last of each
    // belongs to this row.
    EXPECT_EQ(Events().back(), c.event) << c.action;
  }
}

TEST_F(DriveGroupSettingsTest, HotspareChangesEditEachDrivesList) {
  // Drive 18 joins group 0; an empty list changes nothing and still succeeds.
  ASSERT_EQ(Call("AddDGHotsparePDs", R"({"pd_uuids":["18"]})", kDg0), Submitted(1));
  EXPECT_EQ(Result(1), "Success");
  ASSERT_EQ(Call("AddDGHotsparePDs", R"({"pd_uuids":[]})", kDg0), Submitted(2));
  EXPECT_EQ(Result(2), "Success");
  ASSERT_EQ(Call("RemoveDGHotsparePD", "", {{"uuid", "1280"}, {"pd_uuid", "21"}}), Submitted(3));
  EXPECT_EQ(Result(3), "Success");
  std::vector<std::string> edits;
  for (const auto& request :
       engine_.server.RequestsAs<tvapi::PhysicalDriveEditRequest>("PhysicalDriveEdit")) {
    edits.push_back(request.DebugString());
  }
  // Three tasks give two edits, as the empty add has no drive to edit. The first carries group id
  // 0 for drive 18; the second says none, since group 0 was the only group drive 21 served.
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_NE(edits[0].find("\"0\""), std::string::npos) << edits[0];
  EXPECT_NE(edits[1].find("none"), std::string::npos) << edits[1];
  // The empty add still records event 1020, so events follow tasks, not the number of drives
  // edited.
  EXPECT_EQ(Events(),
            (std::vector<Event>{
                {1020, {{"dg_id", "0"}}}, {1020, {{"dg_id", "0"}}}, {1022, {{"dg_id", "0"}}}}));
}

}  // namespace
}  // namespace tolvamgr::api::web::raid

namespace tolvamgr::api::web::raid {
namespace {

// Keeps the order of the answer, so comparing with a literal list checks the sorting too. The
// unnamed namespace reopened here is the same one as above, which keeps the fixture and kDg0 in
// reach.
std::vector<std::string> Ids(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& row : answer["data"]) out.push_back(row["id"]);
  return out;
}

TEST_F(DriveGroupSettingsTest, HotspareListsShowWhoServesAndWhoCould) {
  auto snapshot = DgSettingsSnapshot();
  // A second, smaller global spare cannot replace the member; one dedicated to another group
  // can still be offered here.
  auto* small = snapshot.add_pds();
  small->set_uuid(22);
  small->set_pd_id(6);
  small->set_state(tvapi::PDS_UNCONFIGURED_GOOD);
  small->set_sector_num(kGroupDriveSectors / 2);
  small->set_is_global_hotspare(true);
  auto* other = snapshot.add_pds();
  other->set_uuid(23);
  other->set_pd_id(7);
  other->set_state(tvapi::PDS_UNCONFIGURED_GOOD);
  other->set_sector_num(kGroupDriveSectors);
  other->add_hotspares(1281);
  Report(snapshot, tvapi::TOLVA_PD);

  // Drive 22 would be PD-6 and is missing, because its 8388608 sectors are fewer than the member's
  // 16777216. Left are 20, a global spare, and 21, a dedicated one.
  EXPECT_EQ(Ids(Call("GetDGHotspares", kAll, kDg0)), (std::vector<std::string>{"PD-4", "PD-5"}));
  // Of the seven drives, 17 is a member, 19 and 22 are too small, 20 is already global and 21
  // already serves group 0. That leaves 18 and 23, the latter despite its dedication to group 1.
  EXPECT_EQ(Ids(Call("GetDGHotspareCandidates", kAll, kDg0)),
            (std::vector<std::string>{"PD-2", "PD-7"}));
  // This route does not answer 1410 for the MD group: each drive fails the check, so the data is
  // an empty array.
  EXPECT_EQ(Call("GetDGHotspareCandidates", kAll, kMd)["data"], Json::array());
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
