/*
 * Runs the routes that create and delete drive groups against a scripted engine, from request body
 * to queued task, engine request and recorded event. Each test starts from one snapshot; a test
 * that needs another state reports or stages a changed copy. The refusal tables compare the whole
 * answer and then check that no task was queued. Bodies name things by decimal uuid while the
 * snapshot writes hex: group 0x500 is "1280", and drive 4 is 0x10 + 4 = "20".
 */
#include "mgr/api/web/raid/dg_lifecycle_handler.h"

#include <gtest/gtest.h>

#include "mgr/api/web/raid/change_test_fixture.h"

namespace tolvamgr::api::web::raid {
namespace {

using testing::Event;
using testing::Json;

// Groups 0 (RAID 5 of drives 1-3, holding one virtual drive), 1 and 2 (empty) and the MD
// group; drives 4 and 5 are free.
tvapi::ManagedResourcesInfo DgLifecycleSnapshot() {
  tvapi::ManagedResourcesInfo info;
  // The message owns the group; the returned pointer stays usable while more groups are added,
  // which lets the drive loop fill in dg0's members.
  auto group = [&](uint64_t uuid, int id, tvapi::DriveGroupMode mode) {
    auto* dg = info.add_dgs();
    dg->set_uuid(uuid);
    dg->set_dg_id(id);
    dg->set_state(tvapi::DGS_OPTIMAL);
    dg->set_mode(mode);
    return dg;
  };
  auto* dg0 = group(0x500, 0, tvapi::DGM_RAID5);
  group(0x501, 1, tvapi::DGM_RAID1);
  group(0x502, 2, tvapi::DGM_RAID0);
  group(0x508, 8, tvapi::DGM_RAID1);
  for (int id = 1; id <= 5; ++id) {
    auto* pd = info.add_pds();
    pd->set_uuid(0x10 + id);
    pd->set_pd_id(id);
    pd->set_type(tvapi::PDT_NVME_PCI);
    pd->set_sector_num(1 << 24);
    pd->set_dev_path("/dev/nvme" + std::to_string(id));
    if (id <= 3) {
      pd->set_dg_uuid(0x500);
      pd->set_state(tvapi::PDS_ONLINE);
      dg0->add_pd_uuids(0x10 + id);
    } else {
      pd->set_state(tvapi::PDS_UNCONFIGURED_GOOD);
    }
  }
  auto* vd = info.add_vds();
  vd->set_uuid(0x70);
  vd->set_dg_uuid(0x500);
  vd->set_block_num(1024);
  auto* mdVd = info.add_vds();
  mdVd->set_uuid(0x78);
  mdVd->set_dg_uuid(0x508);
  mdVd->set_dg_id(8);
  return info;
}

class DriveGroupLifecycleTest : public testing::ChangeFixture {
 protected:
  void SetUp() override { Start(DgLifecycleSnapshot()); }
};

struct Refused {
  std::string body;
  Json answer;
};

TEST_F(DriveGroupLifecycleTest, CreateChecksInOrderAndQueuesNothingOnRefusal) {
  // Later rows fail at later stages: binding, the empty list, uuid parsing, drive lookup, mode
  // rules, then options the engine would not apply. "0x14" is refused although it equals 20, an
  // existing drive, because hex is not accepted. The "999" row also asks for raid5 on two drives,
  // which the next row shows to be a 1404, so its 1300 proves that lookup comes first.
  const std::vector<Refused> cases = {
      {"", Refusal(201, "invalid request body")},
      {R"({"mode":"raid0","init_type":"default"})", Refusal(201, "invalid request body")},
      {R"({"pd_uuids":null,"mode":"raid0","init_type":"default"})",
       Refusal(201, "invalid request body")},
      {R"({"pd_uuids":["20"],"mode":"","init_type":"default"})",
       Refusal(201, "invalid request body")},
      {R"({"pd_uuids":["20"],"mode":"raid0","init_type":"default","strip_size":"64"})",
       Refusal(201, "invalid request body")},
      {R"({"pd_uuids":[],"mode":"raid0","init_type":"default"})",
       Refusal(201, "cannot proceed with empty pd uuids")},
      {R"({"pd_uuids":["20",""],"mode":"raid0","init_type":"default"})",
       Refusal(201, "empty input string")},
      {R"({"pd_uuids":["0x14"],"mode":"raid0","init_type":"default"})",
       Refusal(201, "failed to parse string: 0x14")},
      // A drive that is not there is named before any mode or strip rule.
      {R"({"pd_uuids":["20","999"],"mode":"raid5","init_type":"x","strip_size":64})",
       Refusal(1300, "target resource not found")},
      {R"({"pd_uuids":["20","21"],"mode":"raid5","init_type":"default","strip_size":64})",
       Refusal(1404, "")},
      {R"({"pd_uuids":["20","21"],"mode":"raid5","init_type":"default"})", Refusal(1404, "")},
      {R"({"pd_uuids":["20","21"],"mode":"raid1","init_type":"default","strip_size":4,
           "journal":true})",
       Refusal(1407, "")},
      // What passes the rules but the engine would not apply is refused, not reported done.
      {R"({"pd_uuids":["20","21"],"mode":"raid0","init_type":"default","strip_size":64})",
       Refusal(201, "strip_size is not supported")},
      {R"({"pd_uuids":["20","21"],"mode":"raid10","init_type":"default","strip_size":5})",
       Refusal(201, "strip_size is not supported")},
      {R"({"pd_uuids":["20","21"],"mode":"raid6","init_type":"default","strip_size":4,
           "journal":true})",
       Refusal(201, "journal is not supported")},
  };
  for (const Refused& c : cases) {
    EXPECT_EQ(Call("CreateDG", c.body), c.answer) << c.body;
  }
  // Both counts are needed: a handler that called the engine directly would leave the queue empty
  // too.
  EXPECT_EQ(TaskCount(), 0u);
  EXPECT_EQ(engine_.server.Calls("DriveGroupCreate"), 0);
}

TEST_F(DriveGroupLifecycleTest, TheGroupCountIsTakenOnlyAfterTheJournalRule) {
  auto snapshot = DgLifecycleSnapshot();
  auto* fourth = snapshot.add_dgs();
  fourth->set_uuid(0x503);
  fourth->set_dg_id(3);
  fourth->set_state(tvapi::DGS_OPTIMAL);
  Report(snapshot, tvapi::TOLVA_DG);
  // With groups 0, 1, 2 and 3 outside the MD group, this request breaks the journal rule and the
  // group limit at once, and 1407 wins. The raid0 request after it breaks the limit alone and gets
  // 1409, which shows that the limit applied to both.
  EXPECT_EQ(Call("CreateDG", R"({"pd_uuids":["20"],"mode":"raid1","init_type":"default",
                                 "strip_size":4,"journal":true})"),
            Refusal(1407, ""));
  EXPECT_EQ(Call("CreateDG", R"({"pd_uuids":["20"],"mode":"raid0","init_type":"default"})"),
            Refusal(1409, ""));
  EXPECT_EQ(TaskCount(), 0u);
}

TEST_F(DriveGroupLifecycleTest, CreateQueuesTheGroupAndTheTaskRecordsIt) {
  // The create reply carries only the uuid 0x509. The id 3 expected in the event appears nowhere
  // but in the snapshot staged below, so the task has to read the engine's state again after
  // creating.
  tvapi::DriveGroupCreateReply reply;
  reply.set_dg_uuid(0x509);
  engine_.server.SetReply("DriveGroupCreate", reply);
  auto snapshot = DgLifecycleSnapshot();
  auto* made = snapshot.add_dgs();
  made->set_uuid(0x509);
  made->set_dg_id(3);
  made->set_mode(tvapi::DGM_RAID1);
  engine_.server.SetReply(usecases::testing::EngineModel::kSnapshot, snapshot);

  // Three MD-free groups exist: a fourth is still allowed; an unknown init type goes on as 10
  // and the strip size of 4 KiB is the one the engine uses anyway.
  Json answer = Call("CreateDG", R"({"pd_uuids":["21","20"],"mode":"RAID1","init_type":"fast",
                                     "strip_size":4,"prefer_controller_uuid":null})");
  ASSERT_EQ(answer, Submitted(1));
  EXPECT_EQ(Result(1), "Success");
  auto sent = engine_.server.RequestsAs<tvapi::DriveGroupCreateRequest>("DriveGroupCreate");
  ASSERT_EQ(sent.size(), 1u);
  // Uuids 21 and 20 become drive ids 5 and 4, and the caller's order is kept rather than sorted.
  EXPECT_EQ(std::vector<uint32_t>(sent[0].pd_ids().begin(), sent[0].pd_ids().end()),
            (std::vector<uint32_t>{5, 4}));
  EXPECT_EQ(sent[0].mode(), tvapi::DGM_RAID1);
  EXPECT_EQ(static_cast<int>(sent[0].init_type()), 10);
  // The staged group lists no drives, so the "number" 2 cannot be read from it; it matches the two
  // drives of the request.
  EXPECT_EQ(Events(),
            (std::vector<Event>{{1028, {{"dg_id", "3"}, {"mode", "raid1"}, {"number", "2"}}}}));
}

TEST_F(DriveGroupLifecycleTest, BatchDeleteIsAllOrNothing) {
  // The deletable group 1281 stands first in the last two bodies, so a handler that queued item by
  // item would leave a task behind; the zero count after the loop rules that out.
  const std::vector<Refused> cases = {
      {"{}", Refusal(201, "invalid request body")},
      {R"({"dg_uuids":null})", Refusal(201, "invalid request body")},
      // The parse of every item comes before any lookup.
      {R"({"dg_uuids":["999","12x"]})", Refusal(201, "12x is invalid uuid")},
      {R"({"dg_uuids":["1281","999"]})",
       Refusal(1400, "the drive group by uuid 999 is not found.")},
      {R"({"dg_uuids":["1281","1280"]})",
       Refusal(1422, "The drive group by id 0 has virtual drives")},
  };
  for (const Refused& c : cases) {
    EXPECT_EQ(Call("DeleteDGBatch", c.body), c.answer) << c.body;
  }
  EXPECT_EQ(TaskCount(), 0u);

  EXPECT_EQ(Call("DeleteDGBatch", R"({"dg_uuids":[]})"),
            (Json{{"code", 1}, {"data", Json::array()}, {"metadata", nullptr}}));
  // The MD group's virtual drive does not hold its deletion back.
  Json answer = Call("DeleteDGBatch", R"({"dg_uuids":["1282","1288"]})");
  // Each group gets its own task. The ids start at 1, so neither the refused batches nor the empty
  // one used one up.
  EXPECT_EQ(answer["data"], (Json::parse(R"([{"task_id":1},{"task_id":2}])")));
  Result(1);
  Result(2);
  // The ids are gathered over all requests and sorted, so the check holds in whichever order the
  // two tasks reach the engine.
  auto sent = engine_.server.RequestsAs<tvapi::DriveGroupDeleteRequest>("DriveGroupDelete");
  std::vector<uint32_t> ids;
  for (const auto& request : sent)
    ids.insert(ids.end(), request.dg_ids().begin(), request.dg_ids().end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 8}));
}

TEST_F(DriveGroupLifecycleTest, SingleDeleteLeavesTheVirtualDrivesToTheEngine) {
  EXPECT_EQ(Call("DeleteDGSingle", "", {{"uuid", "x"}}), Refusal(201, ""));
  EXPECT_EQ(Call("DeleteDGSingle", "", {{"uuid", "999"}}),
            Refusal(1400, "target resource not found"));
  EXPECT_EQ(TaskCount(), 0u);
  // Group 1280 is the one the batch route refuses with 1422. Here it is accepted, and the engine's
  // error shows only in the task's result and in event 1031.
  engine_.server.SetError("DriveGroupDelete", grpc::StatusCode::FAILED_PRECONDITION,
                          "DG(0) has virtual drives");
  EXPECT_EQ(Call("DeleteDGSingle", "", {{"uuid", "1280"}}), Submitted(1));
  EXPECT_NE(Result(1), "Success");
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].code, 1031u);
}

TEST_F(DriveGroupLifecycleTest, AStoppedTaskManagerRefusesACreateButNotADelete) {
  // A create turns the stopped queue into a refusal, whereas a delete still answers as submitted,
  // with -1 in place of a task id.
  StopTasks();
  EXPECT_EQ(Call("CreateDG", R"({"pd_uuids":["20"],"mode":"raid0","init_type":"default"})"),
            Refusal(200, "service not running"));
  EXPECT_EQ(Call("DeleteDGSingle", "", {{"uuid", "1281"}}), Submitted(-1));
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
