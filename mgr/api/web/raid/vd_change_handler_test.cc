/*
 * Runs the change and target handlers against a fake engine seeded with a small snapshot, and
 * checks their answers, the tasks they queue and the events those tasks leave. The change tests
 * play a table of refusals through Expect, confirm that no task was queued, and then go on to
 * requests that succeed. Task ids count from 1 in each test, so the order of the successful calls
 * matters.
 */
#include "mgr/api/web/raid/vd_change_handler.h"

#include <gtest/gtest.h>

#include "mgr/api/web/raid/change_test_fixture.h"

namespace tolvamgr::api::web::raid {
namespace {

using testing::Json;
using testing::kAll;

// Group 0 (RAID 5, all SSD, 4 GiB free) holds drive 112 (plain) and 113 (exported); group 1
// (RAID 1, all SSD) holds 114, big enough to cache; the MD group holds 120.
tvapi::ManagedResourcesInfo VdChangeSnapshot() {
  tvapi::ManagedResourcesInfo info;
  // Uuids are written in hex here but go into request bodies as decimal text: 0x500 is "1280" and
  // 0x508 is "1288".
  auto group = [&](uint64_t uuid, int id, tvapi::DriveGroupMode mode) {
    auto* dg = info.add_dgs();
    dg->set_uuid(uuid);
    dg->set_dg_id(id);
    dg->set_state(tvapi::DGS_OPTIMAL);
    dg->set_mode(mode);
    // 1 << 20 blocks of 4096 bytes make 4294967296 bytes, so the create test's 4294967297 is one
    // byte too many.
    dg->set_free_block_num(1 << 20);
    dg->set_is_all_ssd(true);
  };
  group(0x500, 0, tvapi::DGM_RAID5);
  group(0x501, 1, tvapi::DGM_RAID1);
  group(0x508, 8, tvapi::DGM_RAID1);
  auto drive = [&](uint64_t uuid, int id, uint64_t dgUuid, int dgId) {
    auto* vd = info.add_vds();
    vd->set_uuid(uuid);
    vd->set_vd_id(id);
    vd->set_dg_uuid(dgUuid);
    vd->set_dg_id(dgId);
    vd->set_block_num(1 << 19);
    return vd;
  };
  // Ids restart at 0 in each group, so 112, 114 and 120 share id 0 and only the uuid tells them
  // apart.
  drive(112, 0, 0x500, 0);
  drive(113, 1, 0x500, 0)->add_et_uuids(0x40);
  drive(114, 0, 0x501, 1);
  drive(120, 0, 0x508, 8);
  info.add_ets()->set_uuid(0x40);
  return info;
}

// One call and the whole answer expected from it; an empty uuid means the route carries none.
struct VdChangeCase {
  std::string handler;
  std::string body;
  std::string uuid;
  Json answer;
};

class VirtualDriveChangeTest : public testing::ChangeFixture {
 protected:
  void SetUp() override { Start(VdChangeSnapshot()); }
  // A mismatch does not stop the remaining cases, so the handler name and body are printed to tell
  // which one failed.
  void Expect(const std::vector<VdChangeCase>& cases) {
    for (const VdChangeCase& c : cases) {
      std::map<std::string, std::string> params;
      if (!c.uuid.empty()) params["uuid"] = c.uuid;
      EXPECT_EQ(Call(c.handler, c.body, params), c.answer) << c.handler << " " << c.body;
    }
  }
  // Builds the refusal text for a missing member. It names the C++ member, such as DgUuid, and not
  // the JSON key dg_uuid.
  static std::string Required(const std::string& type, const std::string& member) {
    return "Key: '" + type + "." + member + "' Error:Field validation for '" + member +
           "' failed on the 'required' tag";
  }
};

TEST_F(VirtualDriveChangeTest, CreateChecksInOrderAndRefusesASerialItWouldDrop) {
  const std::string type = "VirtualDriveCreateRequest";
  // The rows follow the order of the checks, and those with more than one fault show which check
  // comes first. The row for group 1288 also asks for more than is free, yet it gets 1410 and not
  // the 1522 of the row that is only too big.
  Expect({
      {"CreateVD", "{}", "", Refusal(201, Required(type, "DgUuid"))},
      {"CreateVD", R"({"dg_uuid":"1280"})", "", Refusal(201, Required(type, "Size"))},
      {"CreateVD", R"({"dg_uuid":"1280","size":0})", "", Refusal(201, Required(type, "Size"))},
      // The serial is read before the group's uuid.
      {"CreateVD", R"({"dg_uuid":"x","size":4096,"serial":"abc"})", "",
       Refusal(201, "failed to parse string: abc")},
      {"CreateVD", R"({"dg_uuid":"x","size":4096})", "", Refusal(201, "failed to parse string: x")},
      {"CreateVD", R"({"dg_uuid":"999","size":4096})", "",
       Refusal(1500, "target resource not found")},
      {"CreateVD", R"({"dg_uuid":"1288","size":99999999999999})", "", Refusal(1410, "")},
      {"CreateVD", R"({"dg_uuid":"1280","size":4294967297})", "", Refusal(1522, "")},
      {"CreateVD", R"({"dg_uuid":"1280","size":4096,"serial":"123"})", "",
       Refusal(201, "serial is not supported")},
  });
  EXPECT_EQ(TaskCount(), 0u);

  // The engine's reply carries just the new uuid 115. The vd_id 2 in the expected event is found
  // only in the second snapshot, so both replies are set before the call.
  tvapi::VirtualDriveCreateReply reply;
  reply.set_vd_uuid(115);
  engine_.server.SetReply("VirtualDriveCreate", reply);
  auto snapshot = VdChangeSnapshot();
  auto* made = snapshot.add_vds();
  made->set_uuid(115);
  made->set_vd_id(2);
  made->set_dg_uuid(0x500);
  engine_.server.SetReply(usecases::testing::EngineModel::kSnapshot, snapshot);
  EXPECT_EQ(Call("CreateVD", R"({"dg_uuid":"1280","size":1073741824,"serial":""})"), Submitted(1));
  EXPECT_EQ(Result(1), "Success");
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0], (testing::Event{1060, {{"dg_id", "0"}, {"vd_id", "2"}}}));
}

TEST_F(VirtualDriveChangeTest, DeletesJudgeEveryDriveFirst) {
  // The texts are all parsed before any lookup, so x is reported ahead of the unknown 999. One
  // refused drive refuses the batch, as 112 beside 113 shows. The single routes answer an unknown
  // uuid and a malformed one alike, with 201 and no text.
  Expect({
      {"DeleteVDBatch", "{}", "", Refusal(201, "invalid request body")},
      {"DeleteVDBatch", R"({"vd_uuids":["999","x"]})", "", Refusal(201, "x is invalid uuid")},
      {"DeleteVDBatch", R"({"vd_uuids":["112","999"]})", "",
       Refusal(1500, "the virtual drive by uuid 999 is not found.")},
      {"DeleteVDBatch", R"({"vd_uuids":["112","113"]})", "", Refusal(1503, "")},
      {"DeleteVDBatch", R"({"vd_uuids":["120"]})", "", Refusal(1504, "")},
      {"DeleteVDSingle", "", "abc", Refusal(201, "")},
      {"DeleteVDSingle", "", "999", Refusal(201, "")},
      {"DeleteVDSingle", "", "113", Refusal(1503, "")},
      {"ForceDeleteVD", "", "120", Refusal(1504, "")},
  });
  EXPECT_EQ(TaskCount(), 0u);
  // An empty list passes the required check, which asks only that the list be present. It queues
  // nothing, so the next call still gets task 1.
  EXPECT_EQ(Call("DeleteVDBatch", R"({"vd_uuids":[]})"),
            (Json{{"code", 1}, {"data", Json::array()}, {"metadata", nullptr}}));
  // Not the group's newest, and still queued: the engine decides.
  EXPECT_EQ(Call("ForceDeleteVD", "", {{"uuid", "112"}}), Submitted(1));
  // The engine's requests are read only once task 1 has given its result; until then the delete
  // may not have been sent.
  Result(1);
  auto sent = engine_.server.RequestsAs<tvapi::VirtualDriveDeleteRequest>("VirtualDriveDelete");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].force());
}

TEST_F(VirtualDriveChangeTest, CacheChangesAreCheckedAndTheirTasksFailUnsupported) {
  const std::string type = "VirtualDriveAddCacheRequest";
  Expect({
      {"AddVDCache", R"({"cache_vd_uuid":"114"})", "999", Refusal(201, "")},
      {"AddVDCache", R"({"cache_vd_uuid":""})", "112", Refusal(201, Required(type, "CacheVdUuid"))},
      {"AddVDCache", R"({"cache_vd_uuid":"x"})", "112", Refusal(201, "failed to parse string: x")},
      {"AddVDCache", R"({"cache_vd_uuid":"999"})", "112",
       Refusal(1500, "target resource not found")},
      // An all-SSD group needs an explicit indirection unit.
      {"AddVDCache", R"({"cache_vd_uuid":"114"})", "112", Refusal(1513, "")},
      {"AddVDCache", R"({"cache_vd_uuid":"113","indirection_unit_size":4096})", "112",
       Refusal(1507, "")},
      {"RemoveVDCache", "", "120", Refusal(1504, "")},
  });
  EXPECT_EQ(TaskCount(), 0u);
  // The pair refused above for want of a unit passes with 4096. Submitting succeeds even though
  // the task then ends in "not supported", and each failed task still leaves an event.
  EXPECT_EQ(Call("AddVDCache", R"({"cache_vd_uuid":"114","indirection_unit_size":4096})",
                 {{"uuid", "112"}}),
            Submitted(1));
  EXPECT_EQ(Result(1), "not supported");
  EXPECT_EQ(Call("RemoveVDCache", "", {{"uuid", "112"}}), Submitted(2));
  EXPECT_EQ(Result(2), "not supported");
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0].code, 1065u);
  EXPECT_EQ(Events()[1].code, 1067u);
}

}  // namespace
}  // namespace tolvamgr::api::web::raid

namespace tolvamgr::api::web::raid {
namespace {

TEST_F(VirtualDriveChangeTest, TargetListsPutWhatTheDriveUsesFirst) {
  auto snapshot = VdChangeSnapshot();
  auto target = [&](uint64_t uuid, int id) {
    auto* et = snapshot.add_ets();
    et->set_uuid(uuid);
    et->set_et_id(id);
    return et;
  };
  snapshot.mutable_ets(0)->set_et_id(0);
  target(0x41, 1);
  auto* tcp = target(0x42, 2);
  tcp->set_interface("eth0");
  tcp->set_ip("10.0.0.2");
  tcp->set_srvc_id("4420");
  tcp->set_trans_type("tcp");
  // Index 1 is drive 113, which now uses ET-0 and ET-2 but not ET-1, so sorting by id alone would
  // give a different order.
  snapshot.mutable_vds(1)->add_et_uuids(0x42);
  // The edits so far were made to a local copy; this report is what passes them on.
  Report(snapshot, tvapi::TOLVA_ET);

  auto ids = [](const Json& answer) {
    std::vector<std::string> out;
    for (const Json& row : answer["data"]) out.push_back(row["id"]);
    return out;
  };
  Json mine = Call("GetVDExportTargetCandidates", kAll, {{"uuid", "113"}});
  // ET-2 goes ahead of ET-1 despite its higher id because 113 uses it. Drive 112 uses no target
  // and gets plain id order.
  EXPECT_EQ(ids(mine), (std::vector<std::string>{"ET-0", "ET-2", "ET-1"}));
  EXPECT_EQ(mine["data"][1]["is_checked"], true);
  EXPECT_EQ(mine["data"][2]["is_checked"], false);
  EXPECT_EQ(ids(Call("GetVDExportTargetCandidates", kAll, {{"uuid", "112"}})),
            (std::vector<std::string>{"ET-0", "ET-1", "ET-2"}));

  Json used = Call("GetVDExportTargets", kAll, {{"uuid", "113"}});
  ASSERT_EQ(ids(used), (std::vector<std::string>{"ET-0", "ET-2"}));
  // No interface: its keys are left out; the drive shows among the target's subsystems.
  EXPECT_FALSE(used["data"][0].contains("iface"));
  EXPECT_EQ(used["data"][1]["iface"], "eth0");
  EXPECT_EQ(used["data"][1]["service_id"], "4420");
  EXPECT_EQ(used["data"][0]["subsystems"],
            Json::parse(R"([{"name":"","vd_uuid":"113","dev_path":""}])"));
  EXPECT_EQ(Call("GetVDExportTargets", kAll, {{"uuid", "x"}}), Refusal(201, ""));

  // Only a drive of another all-SSD group without partners can cache 112.
  Json caches = Call("GetVDCacheCandidates", kAll, {{"uuid", "112"}});
  ASSERT_EQ(caches["data"].size(), 1u);
  EXPECT_EQ(caches["data"][0]["uuid"], "114");
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
