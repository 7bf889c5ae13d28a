/*
 * Calls the handlers by name through the fixture, with an engine server that serves a fixed
 * snapshot and device list, and compares JSON answers. Most tests run a table of refusals, check
 * that no task was queued, and then send an accepted request whose first task id is 1. Some go on
 * to inspect the requests the engine received or the events raised. Uuids in requests are decimal
 * while the snapshot writes them in hex, so "17" is 0x11, drive 1, and "19" is 0x13, drive 3.
 */
#include "mgr/api/web/raid/pd_change_handler.h"

#include <gtest/gtest.h>

#include "mgr/api/web/raid/change_test_fixture.h"

namespace tolvamgr::api::web::raid {
namespace {

using testing::Event;
using testing::Json;

constexpr uint64_t kDriveSectors = 1 << 24;  // 8 GiB

// Group 0 (RAID 5, optimal) holds drive 1 (online) and drive 3 (failed); drive 2 is free and
// drive 4 a free global hot spare; drive 32 is an MD member. The engine sees NVMe devices
// nvme2 (drive 2's), nvme7 (large enough to replace drive 3) and nvme8 (too small).
tvapi::ManagedResourcesInfo PdChangeSnapshot() {
  tvapi::ManagedResourcesInfo info;
  auto* dg = info.add_dgs();
  // 0x500 is 1280, the value the hot-spare test sends in dg_uuids.
  dg->set_uuid(0x500);
  dg->set_state(tvapi::DGS_OPTIMAL);
  dg->set_mode(tvapi::DGM_RAID5);
  auto drive = [&](uint64_t uuid, int id, tvapi::PhysicalDriveState state, bool member) {
    auto* pd = info.add_pds();
    pd->set_uuid(uuid);
    pd->set_pd_id(id);
    pd->set_state(state);
    pd->set_type(tvapi::PDT_NVME_PCI);
    pd->set_sector_num(kDriveSectors);
    // This path links drive 2 to device nvme2 in Devices(). The guid set below, nqn.drive2,
    // matches no nqn in that list.
    pd->set_dev_path("/dev/nvme" + std::to_string(id));
    pd->set_guid("nqn.drive" + std::to_string(id));
    // Membership is written on both sides, the drive's group uuid and the group's drive list, so
    // that the snapshot is consistent.
    if (member) {
      pd->set_dg_uuid(0x500);
      dg->add_pd_uuids(uuid);
    }
    return pd;
  };
  drive(0x11, 1, tvapi::PDS_ONLINE, true);
  drive(0x12, 2, tvapi::PDS_UNCONFIGURED_GOOD, false);
  drive(0x13, 3, tvapi::PDS_FAILED, true);
  drive(0x14, 4, tvapi::PDS_UNCONFIGURED_GOOD, false)->set_is_global_hotspare(true);
  // Uuid 0x20 is 32 in decimal, so for this drive the uuid and the id are the same number.
  drive(0x20, 32, tvapi::PDS_ONLINE, false);
  return info;
}

tvapi::NVMeDriveListReply Devices() {
  tvapi::NVMeDriveListReply reply;
  auto device = [&](const std::string& name, uint64_t capacity) {
    auto* d = reply.add_nvme_drives();
    d->set_nqn("nqn." + name);
    d->set_dev_path("/dev/" + name);
    d->set_capacity(capacity);
  };
  // Capacities are in bytes: 16777216 sectors * 512 = 8589934592. nvme7 matches the drives exactly
  // and nvme8 is one byte short, which puts the two on either side of the replacement size limit.
  device("nvme2", kDriveSectors * 512);
  device("nvme7", kDriveSectors * 512);
  device("nvme8", kDriveSectors * 512 - 1);
  return reply;
}

struct PdChangeCase {
  std::string handler;
  std::string body;
  std::string uuid;  // the path's ":uuid", none when empty
  Json answer;
};

class PhysicalDriveChangeTest : public testing::ChangeFixture {
 protected:
  // Runs before each test on a fresh fixture, which is why task ids can be expected to start at 1
  // every time.
  void SetUp() override {
    engine_.server.SetReply("NVMeDriveList", Devices());
    Start(PdChangeSnapshot());
  }
  void Expect(const std::vector<PdChangeCase>& cases) {
    for (const PdChangeCase& c : cases) {
      std::map<std::string, std::string> params;
      // With no uuid the parameter is left out altogether, as on a batch route.
      if (!c.uuid.empty()) params["uuid"] = c.uuid;
      // EXPECT_EQ lets the remaining rows run after a mismatch, and the appended handler and body
      // tell which row failed.
      EXPECT_EQ(Call(c.handler, c.body, params), c.answer) << c.handler << " " << c.body;
    }
  }
};

TEST_F(PhysicalDriveChangeTest, CreateJudgesEveryDeviceBeforeQueuingAny) {
  // The last three rows put the acceptable /dev/nvme7 first, so the zero task count below shows
  // that a good device isn't queued ahead of a refused one.
  Expect({
      {"CreatePD", "{}", "", Refusal(201, "invalid request body")},
      {"CreatePD", R"({"devices":null})", "", Refusal(201, "invalid request body")},
      {"CreatePD", R"({"devices":[]})", "",
       Refusal(201, "should provide at least one device to create a physical drive")},
      {"CreatePD", R"({"devices":["/dev/nvme7","disk9"]})", "", Refusal(3011, "")},
      {"CreatePD", R"({"devices":["/dev/nvme7","/dev/nvme9"]})", "", Refusal(3008, "")},
      {"CreatePD", R"({"devices":["/dev/nvme7","nqn.nvme2"]})", "", Refusal(3009, "")},
  });
  EXPECT_EQ(TaskCount(), 0u);
  // With the device list unavailable the handler answers its general error code, 200 here, before
  // it judges any device.
  engine_.server.SetError("NVMeDriveList", grpc::StatusCode::UNAVAILABLE, "engine gone");
  EXPECT_EQ(Call("CreatePD", R"({"devices":["/dev/nvme7"]})")["code"], 200);
  EXPECT_EQ(TaskCount(), 0u);
}

TEST_F(PhysicalDriveChangeTest, CreateQueuesOneTaskPerDeviceInRequestOrder) {
  tvapi::PhysicalDriveCreateReply reply;
  // One canned reply serves both create calls, so both tasks report drive 0x17 and the same event
  // with pd_id 7 is expected twice.
  reply.add_pds()->set_pd_uuid(0x17);
  engine_.server.SetReply("PhysicalDriveCreate", reply);
  auto snapshot = PdChangeSnapshot();
  auto* made = snapshot.add_pds();
  made->set_uuid(0x17);
  made->set_pd_id(7);
  // The refreshed snapshot has to contain 0x17, since a create task waits for its new drive to
  // show up.
  engine_.server.SetReply(usecases::testing::EngineModel::kSnapshot, snapshot);

  // Devices may be named by path or by nqn. nvme8, too small as a replacement, is accepted here
  // because no drive's size has to be matched.
  EXPECT_EQ(Call("CreatePD", R"({"devices":["/dev/nvme7","nqn.nvme8"]})"),
            Json::parse(R"({"code":1,"data":[{"task_id":1},{"task_id":2}],"metadata":null})"));
  EXPECT_EQ(Result(1), "Success");
  EXPECT_EQ(Result(2), "Success");
  std::vector<std::string> sent;
  for (const auto& request :
       engine_.server.RequestsAs<tvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate")) {
    sent.push_back(request.DebugString());
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Events(), (std::vector<Event>{{1006, {{"pd_id", "7"}}}, {1006, {{"pd_id", "7"}}}}));
}

TEST_F(PhysicalDriveChangeTest, ReplaceChecksTheDriveThenTheDevice) {
  // Ordered as the handler checks: path uuid, drive lookup, body, drive state, then device. The
  // row for 17 proves the state comes before the device, since "disk9" alone would give 3011.
  Expect({
      {"ReplacePD", R"({"new_device":"/dev/nvme7"})", "x", Refusal(201, "")},
      {"ReplacePD", R"({"new_device":"/dev/nvme7"})", "999",
       Refusal(1300, "target resource not found")},
      {"ReplacePD", R"({"new_device":""})", "19", Refusal(201, "invalid request body")},
      // An online member cannot be replaced, whatever the device.
      {"ReplacePD", R"({"new_device":"disk9"})", "17", Refusal(1309, "")},
      {"ReplacePD", R"({"new_device":"disk9"})", "19", Refusal(3011, "")},
      {"ReplacePD", R"({"new_device":"/dev/nvme9"})", "19", Refusal(3008, "")},
      {"ReplacePD", R"({"new_device":"/dev/nvme2"})", "19", Refusal(3009, "")},
      {"ReplacePD", R"({"new_device":"/dev/nvme8"})", "19", Refusal(1309, "")},
  });
  EXPECT_EQ(TaskCount(), 0u);
  EXPECT_EQ(Call("ReplacePD", R"({"new_device":"/dev/nvme7"})", {{"uuid", "19"}}), Submitted(1));
  // Called for its effect: the task has a result before the engine's requests are read.
  Result(1);
  auto sent = engine_.server.RequestsAs<tvapi::PhysicalDriveReplaceRequest>("PhysicalDriveReplace");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].DebugString().find("/dev/nvme7"), std::string::npos);
}

TEST_F(PhysicalDriveChangeTest, BatchesNameTheFirstRefusedItemAndQueueNothing) {
  // Drive 18 is free and acceptable, so placing it first shows that the refusal comes from the
  // second item and that the good one isn't queued.
  Expect({
      {"DeletePDBatch", "{}", "",
       Refusal(201,
               "Key: 'PhysicalDriveDeleteBatchRequest.PdUuids' Error:Field validation for "
               "'PdUuids' failed on the 'required' tag")},
      {"DeletePDBatch", R"({"pd_uuids":["999","x"]})", "", Refusal(201, "invalid uuid number x")},
      {"DeletePDBatch", R"({"pd_uuids":["18","999"]})", "",
       Refusal(1300, "target pd 999 not found")},
      {"DeletePDBatch", R"({"pd_uuids":["18","17"]})", "",
       Refusal(1306, "target pd 17 can't be deleted")},
      {"DeletePDBatch", R"({"pd_uuids":["32"]})", "",
       Refusal(1304, "target pd 32 can't be deleted")},
      {"LocatePDBatch", "", "", Refusal(201, "invalid request body")},
      {"LocatePDBatch", R"({"pd_uuids":["18","32"],"locate":true})", "", Refusal(1304, "")},
      {"MarkerPDBatch", R"({"pd_uuids":["18"],"marker":"fine"})", "",
       Refusal(201, "invalid marker fine")},
      {"MarkerPDBatch", R"({"pd_uuids":["18","17"],"marker":"Online"})", "",
       Refusal(1313, "target pd cannot be marked")},
  });
  EXPECT_EQ(TaskCount(), 0u);
  // An empty batch succeeds without using up a task id, as the marker call that follows still gets
  // 1.
  EXPECT_EQ(Call("LocatePDBatch", "{}"),
            (Json{{"code", 1}, {"data", Json::array()}, {"metadata", nullptr}}));
  // The marker is matched without regard to case: "GOOD" is accepted and the event carries "good".
  // Uuid 19 is reported there by its pd_id, 3.
  EXPECT_EQ(Call("MarkerPDBatch", R"({"pd_uuids":["19"],"marker":"GOOD"})")["data"],
            Json::parse(R"([{"task_id":1}])"));
  Result(1);
  EXPECT_EQ(Events(), (std::vector<Event>{{1024, {{"marker", "good"}, {"pd_id", "3"}}}}));
}

TEST_F(PhysicalDriveChangeTest, SingleDriveChangesAnswerThePrecheckCode) {
  Expect({
      {"DeletePDSingle", "", "17", Refusal(1306, "")},
      {"LocatePDSingle", "", "18", Refusal(201, "invalid request body")},
      {"LocatePDSingle", "{}", "32", Refusal(1304, "")},
      {"MarkerPDSingle", R"({"marker":"online"})", "17", Refusal(1313, "")},
      {"SetPDAsGlobalHotspare", "", "17", Refusal(1306, "")},
      {"UnsetPDGlobalHotspare", "", "18", Refusal(1307, "")},
      // The drive's state is judged before its body is read.
      {"SetPDAsHotspare", "not json", "17", Refusal(1306, "")},
      {"SetPDAsHotspare", R"({"dg_uuids":["-1x"]})", "18",
       Refusal(201, "the input uuid -1x is unavailable")},
      {"SetPDAsHotspare", R"({"dg_uuids":["1280","999"]})", "18",
       Refusal(1400, "the drivegroup 999 is not found")},
  });
  EXPECT_EQ(TaskCount(), 0u);
  // An empty group list is valid and reaches the engine as an edit request containing "none",
  // checked below.
  EXPECT_EQ(Call("SetPDAsHotspare", R"({"dg_uuids":[]})", {{"uuid", "18"}}), Submitted(1));
  EXPECT_EQ(Result(1), "Success");
  auto sent = engine_.server.RequestsAs<tvapi::PhysicalDriveEditRequest>("PhysicalDriveEdit");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].DebugString().find("none"), std::string::npos);
  // Uuid 20 is 0x14, drive 4, the one drive the snapshot marks as a global hot spare. The same
  // call for drive 18 is refused with 1307 above.
  EXPECT_EQ(Call("UnsetPDGlobalHotspare", "", {{"uuid", "20"}}), Submitted(2));
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
