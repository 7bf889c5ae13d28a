// The RAID reads over HTTPS against the orchestrator over a fake engine: drive groups with a
// copyback, a resync and the imported MD group, and three controllers.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mgr/api/web/testing/web_server_fixture.h"

namespace tolvamgr::api::web {
namespace {

using testing::HttpAnswer;
using testing::Json;

// The low 22 bits hold a small tag (3 for groups, 2 for controllers, 4 for virtual drives), and
// the bits above hold a number. The detail test reads that number back as milliseconds: kDg0
// carries 1000, and its created_at is expected 1000 past 1609459200000.
constexpr uint64_t kDg0 = (uint64_t{1000} << 22) | 3;
constexpr uint64_t kDg1 = (uint64_t{2000} << 22) | 3;
constexpr uint64_t kDg8 = (uint64_t{3000} << 22) | 3;
constexpr uint64_t kCx0 = (uint64_t{10} << 22) | 2;
constexpr uint64_t kVd0 = (uint64_t{500} << 22) | 4;

// Builds the engine state that the tests' literals are computed from, so a changed number, drive
// or group here has to be followed through the expected counts, sizes and id lists below.
tvapi::ManagedResourcesInfo Snapshot() {
  tvapi::ManagedResourcesInfo info;
  for (int id = 0; id < 3; ++id) {
    auto* cx = info.add_cxs();
    // Adding at bit 22 steps the upper number (10, 11, 12) and leaves the tag in the low bits at
    // 2.
    cx->set_uuid(kCx0 + (uint64_t(id) << 22));
    cx->set_id(id);
    cx->set_gpu_uuid("GPU-" + std::to_string(id));
    cx->set_state(tvapi::CTS_ONLINE);
  }
  // This sets only the drive's own pointer to its group. The group's member list is filled
  // separately with add_pd_uuids, which is what lets PD-4 name DG-0 without being listed as a
  // member.
  auto drive = [&](uint64_t uuid, int id, uint64_t dg, tvapi::PhysicalDriveState state) {
    auto* pd = info.add_pds();
    pd->set_uuid(uuid);
    pd->set_pd_id(id);
    pd->set_dg_uuid(dg);
    pd->set_state(state);
    pd->set_type(tvapi::PDT_NVME_PCI);
    pd->set_sector_num(2097152);
    pd->set_dev_path("/dev/nvme" + std::to_string(id));
  };
  // Free blocks equal total blocks, so the list test expects size and free_size of 262144 * 4096 =
  // 1073741824 and used_size 0. The returned pointer refers into info, so later edits through it
  // land in the snapshot.
  auto group = [&](uint64_t uuid, int id, tvapi::DriveGroupMode mode,
                   tvapi::DriveGroupState state) {
    auto* dg = info.add_dgs();
    dg->set_uuid(uuid);
    dg->set_dg_id(id);
    dg->set_mode(mode);
    dg->set_state(state);
    dg->set_block_num(262144);  // 1 GiB in 4 KiB blocks
    dg->set_free_block_num(262144);
    return dg;
  };
  auto* dg0 = group(kDg0, 0, tvapi::DGM_RAID5, tvapi::DGS_OPTIMAL);
  // The drive uuids are 0x100 plus the id, so PD-1 to PD-3 are 257 to 259 in the decimal strings
  // the answers carry.
  for (int id = 1; id <= 3; ++id) {
    drive(0x100 + id, id, kDg0, tvapi::PDS_ONLINE);
    dg0->add_pd_uuids(0x100 + id);
  }
  // The copyback target records the group it is being copied into, outside its member list.
  drive(0x104, 4, kDg0, tvapi::PDS_ONLINE);
  drive(0x109, 9, 0, tvapi::PDS_UNCONFIGURED_GOOD);
  drive(0x10a, 10, 0, tvapi::PDS_UNCONFIGURED_GOOD);
  // Picks the drive added last, PD-10, and makes it a spare of DG-1. It has to stay directly after
  // that drive's line, since another drive added between them would become the spare instead.
  info.mutable_pds(info.pds_size() - 1)->add_hotspares(kDg1);
  // These three fields are what the tests expect to turn DG-0's second_state into "copyback",
  // PD-4's state into "copyback", and PD-1's row into one with a copyback_info.
  dg0->set_copyback_running(true);
  dg0->set_copyback_src_pd_id(1);
  dg0->set_copyback_dst_pd_id(4);
  dg0->set_running_cx(kCx0);
  // The detail test expects a strip_size of 65536, which is a 4096-byte block shifted left by 4.
  dg0->set_strip_shift(4);
  dg0->set_vd_num(2);
  // VD-1 is added before VD-0 on purpose of the order check: the list test expects VD-0 first,
  // which snapshot order alone would not give.
  for (int id = 1; id >= 0; --id) {
    auto* vd = info.add_vds();
    vd->set_uuid(kVd0 + (uint64_t(id) << 22));
    vd->set_vd_id(id);
    vd->set_dg_uuid(kDg0);
    vd->set_dg_id(0);
    vd->set_block_num(1024);
    vd->set_vd_state(tvapi::DGS_OPTIMAL);
  }
  auto* dg1 = group(kDg1, 1, tvapi::DGM_RAID6, tvapi::DGS_RESYNC);
  for (int id = 5; id <= 8; ++id) {
    drive(0x100 + id, id, kDg1, tvapi::PDS_ONLINE);
    dg1->add_pd_uuids(0x100 + id);
  }
  // 250 of 1000 is the 25 expected as sync_progress, while the estimate of 600 is expected back
  // unchanged.
  dg1->set_sync_cur_pos(250);
  dg1->set_sync_end_pos(1000);
  dg1->set_estimate_time(600);
  // The list test expects this group with is_md true and can_delete false. It names kCx0 as its
  // controller below, yet the controller test expects DG-0 alone among CX-0's running groups.
  auto* dg8 = group(kDg8, 8, tvapi::DGM_RAID1, tvapi::DGS_OPTIMAL);
  for (int id = 32; id <= 33; ++id) {
    drive(0x100 + id, id, kDg8, tvapi::PDS_ONLINE);
    dg8->add_pd_uuids(0x100 + id);
  }
  dg8->set_running_cx(kCx0);
  return info;
}

// The store's own update stamps are wall-clock times: checked for presence, then masked.
Json Masked(Json value) {
  // Works on its own copy and descends through objects and arrays, so a stamp is found at whatever
  // depth it sits. Other values come back unchanged.
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "updated_at") {
        // The check has to come before the zero is written, or it would test the mask and not the
        // stamp.
        EXPECT_GT(member.get<uint64_t>(), 0u);
        member = 0;
      } else {
        member = Masked(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) item = Masked(item);
  }
  return value;
}

class WebRaidScenarioTest : public testing::WebServerFixture {
 protected:
  // The snapshot and the host token binding are set up before Start, and the guest login comes
  // after it. Tests that need more rights than this guest has log in separately.
  void SetUp() override {
    snapshot_ = Snapshot();
    BindHostToken();
    Start();
    guest_token_ = AccessOf("gus", "guspass12");
  }
  // Sends as the guest. The body is dumped as it stands, so the nullptr passed with the GET calls
  // goes out as the text null, and Json::object() as {}.
  HttpAnswer Ask(const std::string& method, const std::string& target, const Json& body) {
    return Client().Do(method, target, body.dump(), Bearer(guest_token_));
  }
  std::string guest_token_;
};

// The snapshot holds the groups as 0, 1, 8, so the expected 8, 1, 0 can't come from leaving them
// in place.
TEST_F(WebRaidScenarioTest, DriveGroupListSortedByIdDescending) {
  HttpAnswer answer =
      Ask("POST", "/api/v1/raid/dgs", {{"sorting", {{"key", "id"}, {"ascending", false}}}});
  ASSERT_EQ(answer.status, 200);
  // Fields not taken as parameters are the same in the three rows. Their order matters, because
  // the answers are compared as dumped text and this Json type keeps insertion order.
  auto row = [](const std::string& id, uint64_t uuid, const std::string& state,
                const std::string& second, const std::string& mode, bool canDelete, int progress,
                uint64_t estimate, bool copyback, bool md) {
    return Json{{"id", id},
                {"uuid", std::to_string(uuid)},
                {"state", state},
                {"second_state", second},
                {"mode", mode},
                {"size", 1073741824},
                {"used_size", 0},
                {"free_size", 1073741824},
                {"updated_at", 0},
                {"can_delete", canDelete},
                {"can_create_vd", true},
                {"running_controller", ""},
                {"sync_progress", progress},
                {"sync_estimate_time", estimate},
                {"copyback_running", copyback},
                {"is_md", md},
                {"cc_error", false},
                {"assumed_clean", false}};
  };
  // The request names only a sort, and the answer is expected to echo it beside blank conditions
  // for the five filter keys. Limit 0 with page 0 still returns all three rows, so it stands for
  // no paging.
  Json want = {
      {"code", 0},
      {"data",
       {row("DG-8", kDg8, "optimal", "none", "raid1", false, 0, 0, false, true),
        row("DG-1", kDg1, "resync", "none", "raid6", true, 25, 600, false, false),
        row("DG-0", kDg0, "optimal", "copyback", "raid5", false, 0, 0, true, false)}},
      {"metadata",
       {{"total_count", 3},
        {"filter",
         {{"state",
           {{"op_options", nullptr}, {"options", nullptr}, {"operator", ""}, {"values", nullptr}}},
          {"mode",
           {{"op_options", nullptr}, {"options", nullptr}, {"operator", ""}, {"values", nullptr}}},
          {"running_controller",
           {{"op_options", nullptr}, {"options", nullptr}, {"operator", ""}, {"values", nullptr}}},
          {"size",
           {{"op_options", nullptr}, {"options", nullptr}, {"operator", ""}, {"values", nullptr}}},
          {"used_size",
           {{"op_options", nullptr},
            {"options", nullptr},
            {"operator", ""},
            {"values", nullptr}}}}},
        {"sorting", {{"key", "id"}, {"ascending", false}}},
        {"pagination", {{"limit", 0}, {"page", 0}}}}}};
  EXPECT_EQ(Masked(answer.Json()).dump(), want.dump());

  // Despite the variable's name, the filter asks for the resync state, which DG-1 alone has.
  HttpAnswer degraded =
      Ask("POST", "/api/v1/raid/dgs",
          {{"filter", {{"state", {{"operator", "in"}, {"values", {"resync"}}}}}}});
  EXPECT_EQ(degraded.Json()["metadata"]["total_count"], 1);
  EXPECT_EQ(degraded.Json()["data"][0]["id"], "DG-1");
  // A sort key the list does not know is refused with code 201 instead of being ignored.
  EXPECT_EQ(Ask("POST", "/api/v1/raid/dgs", {{"sorting", {{"key", "color"}}}}).Json()["code"], 201);

  // CX-1 and CX-2 are offered although no group names them, so the options come from the
  // controllers and not from the groups' running_cx.
  Json offer = Ask("GET", "/api/v1/raid/dgs/filter_options", nullptr).Json();
  EXPECT_EQ(offer["data"]["running_controller"]["options"].dump(), R"(["CX-0","CX-1","CX-2"])");
}

TEST_F(WebRaidScenarioTest, DriveGroupDetailShowsTheCopybackTarget) {
  Json detail = Ask("GET", "/api/v1/raid/dgs/" + std::to_string(kDg0), nullptr).Json();
  ASSERT_EQ(detail["code"], 0) << detail.dump();
  // DG-0's own member list ends at 259. The 260 is PD-4 (0x104), expected after the members
  // because it is the copyback target.
  EXPECT_EQ(detail["data"]["pd_uuids"].dump(), R"(["257","258","259","260"])");
  EXPECT_EQ(detail["data"]["copyback_src_pd_id"], "PD-1");
  EXPECT_EQ(detail["data"]["copyback_dst_pd_id"], "PD-4");
  EXPECT_EQ(detail["data"]["strip_size"], 65536);
  EXPECT_EQ(detail["data"]["created_at"], 1609459200000 + 1000);
  EXPECT_EQ(detail["metadata"], nullptr);
  // A well-formed uuid that matches no group gives 1400 with an empty message.
  EXPECT_EQ(Ask("GET", "/api/v1/raid/dgs/999", nullptr).body, Envelope(1400, ""));
}

TEST_F(WebRaidScenarioTest, PhysicalDriveRowsAndTheGroupsDriveLists) {
  Json pds = Ask("POST", "/api/v1/raid/pds", Json::object()).Json();
  ASSERT_EQ(pds["code"], 0) << pds.dump();
  std::map<std::string, Json> byId;
  // Indexing by id frees the checks from row order. An id missing from the answer yields a null
  // value on lookup, so the comparison fails instead of reading another row.
  for (const Json& row : pds["data"]) byId[row["id"]] = row;
  // Twelve is DG-0's three members and its copyback target, two unconfigured drives, four in DG-1
  // and two in DG-8.
  EXPECT_EQ(pds["metadata"]["total_count"], 12);
  // The engine reports PD-4 as online, so "copyback" has to be derived from DG-0's copyback
  // fields.
  EXPECT_EQ(byId["PD-4"]["state"], "copyback");
  EXPECT_EQ(byId["PD-1"]["copyback_info"].dump(),
            R"({"src_id":"PD-1","src_uuid":"257","dst_id":"PD-4","dst_uuid":"260"})");
  EXPECT_EQ(byId["PD-5"]["dg_info"].dump(),
            R"({"id":"DG-1","uuid":")" + std::to_string(kDg1) + R"("})");
  // The engine stores the spare's target as a group uuid, and the row is expected to show it as a
  // group id.
  EXPECT_EQ(byId["PD-10"]["hotspare_targets_id_filter"].dump(), R"(["DG-1"])");

  Json offer = Ask("GET", "/api/v1/raid/pds/filter_options", nullptr).Json();
  EXPECT_EQ(offer["data"]["dg_id_filter"]["options"].dump(), R"(["DG-0","DG-1","DG-8"])");
  EXPECT_EQ(offer["data"]["is_locating"]["options"].dump(), "[true,false]");

  Json one = Ask("GET", "/api/v1/raid/pds/" + std::to_string(0x109), nullptr).Json();
  EXPECT_EQ(one["data"]["id"], "PD-9");

  // Only the idle unconfigured drive that is nobody's spare can start a group.
  EXPECT_EQ(Ask("POST", "/api/v1/raid/dgs/create/candidates", Json::object()).body,
            Envelope(202, "access denied"));
  // The guest has just been denied with 202, so the same request is repeated with the admin's
  // token.
  std::string admin = AccessOf("ada", "adapass12");
  Json candidates =
      Client().Do("POST", "/api/v1/raid/dgs/create/candidates", "{}", Bearer(admin)).Json();
  // Ten of the twelve drives point at a group and PD-10 is a spare, which leaves PD-9.
  EXPECT_EQ(candidates["metadata"]["total_count"], 1);
  EXPECT_EQ(candidates["data"][0]["id"], "PD-9");
  EXPECT_EQ(candidates["metadata"]["filter"], Json::object());

  Json members =
      Ask("POST", "/api/v1/raid/dgs/" + std::to_string(kDg0) + "/pds", Json::object()).Json();
  // Joining the ids checks membership and order in one comparison. PD-4 is expected here too, as
  // in the detail's pd_uuids.
  std::string ids;
  for (const Json& row : members["data"]) ids += row["id"].get<std::string>() + " ";
  EXPECT_EQ(ids, "PD-1 PD-2 PD-3 PD-4 ");
}

TEST_F(WebRaidScenarioTest, VirtualDriveRowsAndTheGroupsDriveList) {
  Json list = Ask("POST", "/api/v1/raid/vds", Json::object()).Json();
  ASSERT_EQ(list["code"], 0) << list.dump();
  ASSERT_EQ(list["data"].size(), 2u);
  Json first = list["data"][0];
  EXPECT_EQ(first["id"], "VD-0");
  EXPECT_EQ(first["dg_id"], "DG-0");
  EXPECT_EQ(first["dg_uuid"], std::to_string(kDg0));
  EXPECT_EQ(first["dg_mode"], "raid5");
  // 1024 blocks of 4096 bytes.
  EXPECT_EQ(first["size"], 4194304);
  EXPECT_EQ(first["export_targets"], Json::array());
  // Only the group's newest drive may be deleted.
  EXPECT_EQ(first["is_last"], false);
  EXPECT_EQ(first["can_delete"], false);
  EXPECT_EQ(list["data"][1]["is_last"], true);
  EXPECT_EQ(list["data"][1]["can_delete"], true);

  Json offer = Ask("GET", "/api/v1/raid/vds/filter_options", nullptr).Json();
  EXPECT_EQ(offer["data"]["id"]["options"].dump(), R"(["VD-0","VD-1"])");
  Json one = Ask("GET", "/api/v1/raid/vds/" + std::to_string(kVd0), nullptr).Json();
  EXPECT_EQ(one["data"]["id"], "VD-0");
  // Virtual drives answer 201 with an empty message both for text that is no number and for an
  // unknown uuid, unlike controllers, which tell the two apart.
  EXPECT_EQ(Ask("GET", "/api/v1/raid/vds/abc", nullptr).body, Envelope(201, ""));
  EXPECT_EQ(Ask("GET", "/api/v1/raid/vds/1234", nullptr).body, Envelope(201, ""));

  Json ofGroup =
      Ask("POST", "/api/v1/raid/dgs/" + std::to_string(kDg0) + "/vds", Json::object()).Json();
  ASSERT_EQ(ofGroup["data"].size(), 2u);
  EXPECT_EQ(ofGroup["data"][0]["id"], "VD-0");
  EXPECT_EQ(ofGroup["data"][1]["id"], "VD-1");
  EXPECT_EQ(Ask("POST", "/api/v1/raid/dgs/" + std::to_string(kDg1) + "/vds", Json::object())
                .Json()["metadata"]["total_count"],
            0);
}

TEST_F(WebRaidScenarioTest, ControllerListPagesAndDetails) {
  // Pages count from 1: with two rows a page, page 2 of three controllers holds just CX-2, while
  // total_count still gives the count before paging.
  Json page = Ask("POST", "/api/v1/raid/cxs", {{"pagination", {{"limit", 2}, {"page", 2}}}}).Json();
  EXPECT_EQ(page["metadata"]["total_count"], 3);
  ASSERT_EQ(page["data"].size(), 1u);
  EXPECT_EQ(page["data"][0]["id"], "CX-2");
  EXPECT_EQ(page["metadata"]["filter"], Json::object());

  Json first = Ask("GET", "/api/v1/raid/cxs/" + std::to_string(kCx0), nullptr).Json();
  EXPECT_EQ(first["data"]["running_dg_uuids"].dump(),
            R"([{"id":"DG-0","uuid":")" + std::to_string(kDg0) + R"("}])");
  EXPECT_EQ(first["data"]["temperature"], -1);
  // The parse error quotes the given text back, and a number matching no controller gets 1000 with
  // a different message.
  EXPECT_EQ(Ask("GET", "/api/v1/raid/cxs/abc", nullptr).body,
            Envelope(201, "failed to parse string: abc"));
  EXPECT_EQ(Ask("GET", "/api/v1/raid/cxs/12345", nullptr).body,
            Envelope(1000, "target resource not found"));
}

TEST_F(WebRaidScenarioTest, NVMeAndSCSIDrivesAskTheEngineEachTime) {
  tvapi::NVMeDriveListReply reply;
  // The NQN's last letter also becomes the end of the serial and the device path, so one letter
  // identifies a drive throughout the test.
  auto add = [&](const std::string& nqn, const std::string& model, uint64_t capacity) {
    auto* d = reply.add_nvme_drives();
    d->set_nqn(nqn);
    d->set_model(model);
    d->set_capacity(capacity);
    d->set_vendor("V");
    d->set_serial("S-" + nqn.substr(nqn.size() - 1));
    d->set_fw_rev("1.0");
    d->set_dev_path("/dev/" + nqn.substr(nqn.size() - 1));
    d->set_nsid(1);
    d->set_address("0000:01:00.0");
    d->set_numa_node(0);
  };
  // Added as c, a, b, so the expected "abc" shows sorting by NQN. Two drives share a capacity and
  // two share a model, for the tie and the duplicate option checked below.
  add("nqn.2014-08.org.example:c", "M1", 100);
  add("nqn.2014-08.org.example:a", "M1", 300);
  add("nqn.2014-08.org.example:b", "M2", 300);
  engine_.server.SetReply("NVMeDriveList", reply);

  auto ids = [](const Json& answer) {
    std::string out;
    for (const Json& row : answer["data"]) out += row["uuid"].get<std::string>().back();
    return out;
  };
  Json all = Ask("POST", "/api/v1/raid/nds", {{"pagination", {{"limit", 0}, {"page", 0}}}}).Json();
  EXPECT_EQ(ids(all), "abc");
  EXPECT_EQ(
      all["data"][0].dump(),
      R"({"uuid":"nqn.2014-08.org.example:a","model":"M1","capacity":300,"dev_path":"/dev/a",)"
      R"("is_progressing":false,"updated_at":0,"vendor":"V","serial":"S-a","fw_rev":"1.0",)"
      R"("nsid":1,"address":"0000:01:00.0","numa_node":0})");
  // Ascending by capacity with ties in NQN order is c (100), a (300), b (300), so the reverse puts
  // b before a.
  Json bySize =
      Ask("POST", "/api/v1/raid/nds", {{"sorting", {{"key", "capacity"}, {"ascending", false}}}})
          .Json();
  // Largest first; the list pipeline's descending order is the exact reverse of its ascending.
  EXPECT_EQ(ids(bySize), "bac");
  // The field is called capacity here, so "size", a column of the other raid lists, is refused as
  // a sort key.
  EXPECT_EQ(Ask("POST", "/api/v1/raid/nds", {{"sorting", {{"key", "size"}}}}).Json()["code"], 201);
  Json models = Ask("GET", "/api/v1/raid/nds/filter_options", nullptr).Json();
  // Two drives are M1, and the model is offered once. Capacity is expected to offer null, not an
  // empty list.
  EXPECT_EQ(models["data"]["model"]["options"].dump(), R"(["M1","M2"])");
  EXPECT_EQ(models["data"]["capacity"]["options"], nullptr);

  // A browser escapes the NQN's colon; the escape reaches the handler decoded.
  Json one = Ask("GET", "/api/v1/raid/nds/nqn.2014-08.org.example%3Ab", nullptr).Json();
  EXPECT_EQ(one["data"]["serial"], "S-b") << one.dump();
  EXPECT_EQ(Ask("GET", "/api/v1/raid/nds/nqn.2014-08.org.example:z", nullptr).body,
            Envelope(1100, "target resource not found"));

  // No SCSI reply was set on the engine, and the answer is still expected to hold an empty array
  // rather than null.
  Json scsi = Ask("POST", "/api/v1/raid/sds", Json::object()).Json();
  EXPECT_EQ(scsi["data"], Json::array());
  EXPECT_EQ(scsi["metadata"]["total_count"], 0);
  EXPECT_EQ(
      Ask("GET", "/api/v1/raid/sds/filter_options", nullptr).Json()["data"]["model"]["options"],
      Json::array());
  EXPECT_EQ(Ask("GET", "/api/v1/raid/sds/5000c500a1b2c3d4", nullptr).Json()["code"], 1200);

  // Kept last because later NVMe requests would meet this error too. The list succeeded earlier,
  // so a failure now shows that the old reply is not served again. The 200 is the body's error
  // code, where 0 means success.
  engine_.server.SetError("NVMeDriveList", grpc::StatusCode::UNAVAILABLE, "engine gone");
  Json failed = Ask("POST", "/api/v1/raid/nds", Json::object()).Json();
  EXPECT_EQ(failed["code"], 200);
  EXPECT_NE(failed["metadata"]["err_msg"].get<std::string>(), "");
}

}  // namespace
}  // namespace tolvamgr::api::web
