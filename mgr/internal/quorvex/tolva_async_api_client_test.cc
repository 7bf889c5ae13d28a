// The change stream and the snapshot against a fake engine on 127.0.0.1.
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"

#include <string>

#include <gtest/gtest.h>

#include "mgr/internal/quorvex/connection_wrapper.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/snapshot_conversion.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "tests/e2e/loopback_port.h"

namespace tolvamgr::quorvex {
namespace {

using common::ResourceType;
using services::Context;
using testing::FakeEngineServer;

// The numbers are cast without a check, so a case can hold kinds that KeptResourceTypes drops as
// well as the ones it keeps.
tvapi::ResourceChangeInfo Change(std::initializer_list<int> types) {
  tvapi::ResourceChangeInfo info;
  for (int t : types) info.add_types(static_cast<tvapi::ResourceType>(t));
  return info;
}

TEST(KeptResourceTypesTest, KeepsTheMirroredKindsInOrderWithRepeats) {
  using common::TOLVA_CC;
  using common::TOLVA_CX;
  using common::TOLVA_DG;
  using common::TOLVA_ET;
  using common::TOLVA_PD;
  using common::TOLVA_SERVICE;
  using common::TOLVA_VD;
  struct Case {
    tvapi::ResourceChangeInfo info;
    ResourceTypeList want;
  };
  // Read across the cases, 0 is PD, 1 DG, 2 VD, 3 CX, 4 ET, 8 CC and 10 SERVICE, while 5, 6, 7, 9
  // and 11 vanish. The first case, {5, 1, 1, 10}, loses the 5 and keeps both 1s, which gives DG,
  // DG, SERVICE.
  const Case cases[] = {
      {Change({5, 1, 1, 10}), {TOLVA_DG, TOLVA_DG, TOLVA_SERVICE}},
      {Change({6, 7}), {}},
      {Change({}), {}},
      {Change({8, 4, 3, 2, 1, 0}), {TOLVA_CC, TOLVA_ET, TOLVA_CX, TOLVA_VD, TOLVA_DG, TOLVA_PD}},
      {Change({9, 11, 0}), {TOLVA_PD}},
  };
  for (const Case& c : cases) EXPECT_EQ(KeptResourceTypes(c.info), c.want);
}

// Fills one message with at least one entry of each kind and checks that the conversion copies
// values as they are: no sorting, no unit change, no trimming.
TEST(SnapshotConversionTest, EveryKindBecomesItsRecordInTheEnginesOrder) {
  tvapi::ManagedResourcesInfo info;
  // The uuids run downwards so that a conversion that sorted them would fail. The ids follow as
  // uuid - 10: 12 gives 2 and 10 gives 0, and an id of 0 must survive like the other.
  for (uint64_t uuid : {12, 10}) {
    auto* pd = info.add_pds();
    pd->set_uuid(uuid);
    pd->set_pd_id(static_cast<int32_t>(uuid - 10));
    pd->set_state(tvapi::PDS_ONLINE);
    pd->set_sector_num(2048);
    pd->add_hotspares(5);
    pd->set_model("  M ");
    pd->set_support_write_uncor(true);
    pd->set_serial("S1");
  }
  auto* cx = info.add_cxs();
  cx->set_uuid(3);
  cx->set_id(1);
  cx->set_gpu_uuid("GPU-1");
  cx->set_temperature(55);
  auto* dg = info.add_dgs();
  dg->set_uuid(4);
  dg->set_mode(tvapi::DGM_RAID5);
  dg->set_block_num(1000);
  dg->add_pd_uuids(12);
  dg->add_pd_uuids(10);
  (*dg->mutable_attrs())["rebuild_speed"] = "HIGH";
  dg->set_journal_mode(tvapi::DGJ_ALWAYS_ON);
  dg->set_transforming_vd_id(2);
  auto* vd = info.add_vds();
  vd->set_uuid(6);
  vd->set_block_num(900);
  vd->set_dev_path("\\\\.\\PhysicalDrive3 extra");
  vd->set_sync_status(0.5f);
  vd->add_et_uuids(8);
  vd->set_transform_running(true);
  auto* et = info.add_ets();
  et->set_uuid(8);
  et->set_et_id(0);
  et->set_ip("10.0.0.1");
  et->add_subsystem_uuids(6);
  auto* rt = info.add_rts();
  rt->set_uuid(9);
  rt->set_trans_addr("10.0.0.2");
  (*rt->mutable_nqn_ns_wwids())["nqn.b"].add_wwids("w1");
  (*rt->mutable_nqn_ns_wwids())["nqn.a"];
  auto* setting = info.mutable_cc_info()->mutable_setting();
  setting->set_schedule_mode(tvapi::CCS_DAILY);
  // A negative base epoch shows that the field stays signed on its way into the record.
  setting->set_schedule_base_epoch(-5);
  // Excluded groups travel twice, by id and by uuid. The different values, 2 and 44, would expose
  // a mix-up of the two lists.
  setting->add_excluded_dg_ids(2);
  setting->add_excluded_dg_uuids(44);

  ManagedResources r = ConvertManagedResources(info);
  ASSERT_EQ(r.Pds.size(), 2u);
  EXPECT_EQ(r.Pds[0].UUID, 12u);
  EXPECT_EQ(r.Pds[1].PDID, 0);
  EXPECT_EQ(r.Pds[0].State, tvapi::PDS_ONLINE);
  EXPECT_EQ(r.Pds[0].SectorNum, 2048u);  // sectors, unconverted
  EXPECT_EQ(r.Pds[0].Hotspares, std::vector<uint64_t>{5});
  EXPECT_EQ(r.Pds[0].Model, "  M ");  // trimming is the store's
  EXPECT_TRUE(r.Pds[0].SupportWriteUncorrectable);
  EXPECT_EQ(r.Pds[0].Serial, "S1");
  ASSERT_EQ(r.Cxs.size(), 1u);
  EXPECT_EQ(r.Cxs[0].CXID, 1);
  EXPECT_EQ(r.Cxs[0].GPUUUID, "GPU-1");
  EXPECT_EQ(r.Cxs[0].Temperature, 55u);
  ASSERT_EQ(r.Dgs.size(), 1u);
  EXPECT_EQ(r.Dgs[0].Mode, tvapi::DGM_RAID5);
  EXPECT_EQ(r.Dgs[0].BlockNum, 1000u);  // blocks, unconverted
  EXPECT_EQ(r.Dgs[0].PDUUIDs, (std::vector<uint64_t>{12, 10}));
  EXPECT_EQ(r.Dgs[0].Attrs.at("rebuild_speed"), "HIGH");
  EXPECT_EQ(r.Dgs[0].JournalMode, tvapi::DGJ_ALWAYS_ON);
  EXPECT_EQ(r.Dgs[0].TransformingVDID, 2);
  ASSERT_EQ(r.Vds.size(), 1u);
  EXPECT_EQ(r.Vds[0].DevPath, "\\\\.\\PhysicalDrive3 extra");  // cutting is the store's
  EXPECT_FLOAT_EQ(r.Vds[0].SyncStatus, 0.5f);
  EXPECT_EQ(r.Vds[0].ETUUIDs, std::vector<uint64_t>{8});
  ASSERT_EQ(r.Ets.size(), 1u);
  EXPECT_EQ(r.Ets[0].IP, "10.0.0.1");
  EXPECT_EQ(r.Ets[0].SubsystemUUIDs, std::vector<uint64_t>{6});
  ASSERT_EQ(r.Rts.size(), 1u);
  ASSERT_EQ(r.Rts[0].NQNNsWWIDs.size(), 2u);
  EXPECT_EQ(r.Rts[0].NQNNsWWIDs.at("nqn.b").Wwids, std::vector<std::string>{"w1"});
  // A key whose list is empty still gets its entry; at() would throw if the conversion had left it
  // out.
  EXPECT_TRUE(r.Rts[0].NQNNsWWIDs.at("nqn.a").Wwids.empty());
  EXPECT_EQ(r.CcInfo.Setting.ScheduleMode, tvapi::CCS_DAILY);
  EXPECT_EQ(r.CcInfo.Setting.ScheduleBaseEpoch, -5);
  EXPECT_EQ(r.CcInfo.Setting.ExcludedDGs, std::vector<uint32_t>{2});
  EXPECT_EQ(r.CcInfo.Setting.ExcludedDGUUIDs, std::vector<uint64_t>{44});
  EXPECT_TRUE(r.CcInfo.CurTasks.empty());
}

// The message keys its tasks by 5 and 7, the record by each task's ctlr_id, so 5 is found under 1
// and 7 under 2.
TEST(SnapshotConversionTest, ConsistencyCheckTasksAreKeyedByTheirController) {
  tvapi::ManagedResourcesInfo info;
  // A reference into the message, so the task added further down reaches the second conversion.
  auto& tasks = *info.mutable_cc_info()->mutable_cur_tasks();
  tasks[5].set_ctlr_id(1);
  tasks[5].set_running(true);
  auto* sub = tasks[5].add_sub_tasks();
  sub->set_dg_id(3);
  sub->set_cur_pos(10);
  sub->set_end_pos(20);
  sub->set_nr_ic_errors(2);
  tasks[5].add_sub_tasks()->set_dg_id(0);
  tasks[7].set_ctlr_id(2);
  tasks[7].set_policy(tvapi::CCP_AUTO_FIX);

  auto cc = ConvertManagedResources(info).CcInfo;
  ASSERT_EQ(cc.CurTasks.size(), 2u);
  EXPECT_TRUE(cc.CurTasks.at(1).Running);
  ASSERT_EQ(cc.CurTasks.at(1).SubTasks.size(), 2u);
  EXPECT_EQ(cc.CurTasks.at(1).SubTasks[0].DGID, 3u);
  EXPECT_EQ(cc.CurTasks.at(1).SubTasks[0].EndPos, 20u);
  EXPECT_EQ(cc.CurTasks.at(1).SubTasks[0].NrICErrors, 2u);
  EXPECT_EQ(cc.CurTasks.at(1).SubTasks[1].DGID, 0u);
  EXPECT_EQ(cc.CurTasks.at(2).Policy, tvapi::CCP_AUTO_FIX);

  // Two tasks on one controller leave one of them.
  tasks[9].set_ctlr_id(2);
  // Tasks 7 and 9 now both name controller 2, so three tasks give two entries. Protobuf leaves the
  // order of a map open, so only the count is checked and not which of the two remains.
  EXPECT_EQ(ConvertManagedResources(info).CcInfo.CurTasks.size(), 2u);

  // No consistency check at all: a zero setting and no tasks.
  auto empty = ConvertManagedResources(tvapi::ManagedResourcesInfo()).CcInfo;
  EXPECT_EQ(empty.Setting.ScheduleMode, 0);
  EXPECT_TRUE(empty.Setting.ExcludedDGs.empty());
  EXPECT_TRUE(empty.Setting.ExcludedDGUUIDs.empty());
  EXPECT_TRUE(empty.CurTasks.empty());
}

class ChangeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start();
    auto [conn, err] = DialEngine(engine_.address(), "");
    ASSERT_FALSE(err);
    client_ = NewTolvaAsyncAPIClient(conn);
  }

  // Opens the stream and starts its receiving task under `ctx`.
  std::shared_ptr<ResourceTypeQueue> Listen(const Context& ctx) {
    auto [receiver, err] = client_->ListenResourceChange(ctx);
    // EXPECT is used because ASSERT returns void and cannot stand in a function with a result; the
    // null answer lets the test assert instead.
    EXPECT_FALSE(err) << err.Message();
    if (err) return nullptr;
    auto queue = receiver(ctx);
    // Waits until the engine counts one stream, so a test's first push has somewhere to go. An
    // earlier stream must have ended by then, or the old one could meet the count.
    EXPECT_TRUE(engine_.WaitForStreams(1));
    return queue;
  }

  // The next list, waited for (bounded).
  static std::optional<ResourceTypeList> Next(ResourceTypeQueue& queue) {
    // An empty answer means the queue ended or ten seconds went by; Closed() tells the two apart.
    return queue.Get({}, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }

  FakeEngineServer engine_;
  std::shared_ptr<TolvaAsyncAPIClient> client_;
};

TEST_F(ChangeStreamTest, ListsArriveInOrderAndAnAllDroppedMessageStillCounts) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto queue = Listen(ctx);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->Capacity(), 10u);
  engine_.PushTypes({1, 0});
  // Both kinds are dropped, yet the message must still produce a list, so three pushes give three
  // lists.
  engine_.PushTypes({6, 7});
  engine_.PushTypes({8});
  EXPECT_EQ(Next(*queue), (ResourceTypeList{common::TOLVA_DG, common::TOLVA_PD}));
  // This is a present but empty list, which differs from the empty optional of an ended queue.
  EXPECT_EQ(Next(*queue), ResourceTypeList{});
  EXPECT_EQ(Next(*queue), ResourceTypeList{common::TOLVA_CC});
  cancel();
}

// A consumer that falls behind loses nothing: the receiving task waits for room.
TEST_F(ChangeStreamTest, AHeldConsumerMissesNoList) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto queue = Listen(ctx);
  ASSERT_TRUE(queue);
  // Even pushes name PD and odd ones VD, so a lost or swapped list shows as a mismatch at its
  // index instead of passing unnoticed.
  for (int i = 0; i < 25; ++i) engine_.PushTypes({i % 2 == 0 ? 0 : 2});
  // Wait until the queue is full before reading anything.
  for (int i = 0; i < 500 && queue->Len() < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(queue->Len(), 10u);
  for (int i = 0; i < 25; ++i) {
    auto list = Next(*queue);
    ASSERT_TRUE(list) << i;
    EXPECT_EQ(*list, ResourceTypeList{i % 2 == 0 ? common::TOLVA_PD : common::TOLVA_VD}) << i;
  }
  cancel();
}

// Ends the stream in five ways, one after another: a cancel while idle, a cancel while full, a
// deadline, a close by the engine and a stop of the engine.
TEST_F(ChangeStreamTest, TheQueueClosesWhenTheTokenOrTheStreamEnds) {
  // Cancelled while waiting for the next message: the stream ends at the engine too.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto queue = Listen(ctx);
  ASSERT_TRUE(queue);
  cancel();
  EXPECT_FALSE(Next(*queue));
  EXPECT_TRUE(queue->Closed());
  // The old stream must be gone before the next Listen, whose wait for one stream it would
  // otherwise satisfy.
  EXPECT_TRUE(engine_.WaitForStreams(0));

  // Cancelled while the queue is full: the task gives up waiting for room and closes.
  auto [full_ctx, full_cancel] = Context::WithCancel(Context::Background());
  auto full = Listen(full_ctx);
  ASSERT_TRUE(full);
  // Ten lists fill the queue and the eleventh leaves the task waiting for room.
  for (int i = 0; i < 11; ++i) engine_.PushTypes({0});
  for (int i = 0; i < 500 && full->Len() < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(full->Len(), 10u);
  // The cancel comes before the draining: a read made first would free room, and the eleventh list
  // could still get in.
  full_cancel();
  EXPECT_TRUE(engine_.WaitForStreams(0));
  // What was queued still drains, then the queue ends: the task closed it.
  int drained = 0;
  while (Next(*full)) ++drained;
  EXPECT_EQ(drained, 10);
  EXPECT_TRUE(full->Closed());

  // The token's deadline passes while the task waits for the next message.
  auto [timed_ctx, timed_release] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto timed = Listen(timed_ctx);
  ASSERT_TRUE(timed);
  // Next waits up to ten seconds and the token lasts 300 ms, so the deadline ends this wait.
  EXPECT_FALSE(Next(*timed));
  EXPECT_TRUE(engine_.WaitForStreams(0));
  timed_release();

  // The engine ends the stream: what it wrote first still arrives, then the end.
  Context background = Context::Background();
  auto ended = Listen(background);
  ASSERT_TRUE(ended);
  engine_.PushTypes({1});
  engine_.CloseStreams();
  EXPECT_EQ(Next(*ended), ResourceTypeList{common::TOLVA_DG});
  EXPECT_FALSE(Next(*ended));

  // The engine stops.
  auto stopped = Listen(background);
  ASSERT_TRUE(stopped);
  engine_.Stop();
  EXPECT_FALSE(Next(*stopped));
}

TEST_F(ChangeStreamTest, AStoppedEngineRefusesTheOpenAfterTheConnectWait) {
  // Held where no engine runs: a stopped engine's port is free for another
  // test's server to take during the wait.
  loopback::BoundPort stopped;
  ASSERT_NE(stopped.port(), 0);
  // Dialling succeeds with no engine behind the port because a gRPC channel connects lazily; the
  // failure shows up in the open.
  auto [conn, dial_err] = DialEngine("127.0.0.1:" + std::to_string(stopped.port()), "");
  ASSERT_FALSE(dial_err);
  // The open waits kStreamConnectWait, 2 s, and the check below asks for 1500 ms, which leaves
  // half a second of tolerance.
  auto start = std::chrono::steady_clock::now();
  auto [receiver, err] = NewTolvaAsyncAPIClient(conn)->ListenResourceChange(Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err);
  EXPECT_FALSE(receiver);
  // It waited for the connection instead of failing at once, so a reopen loop cannot spin.
  EXPECT_GE(took, std::chrono::milliseconds(1500));

  // A refused open on a running engine ends the queue at once.
  engine_.QueueError("ListenResourceChange", grpc::StatusCode::ABORTED, "service is closing");
  // The channel can connect, so the open itself succeeds. The engine's refusal is seen by the
  // first read, which returns false and makes the task close the queue.
  auto [refused_receiver, refused_err] = client_->ListenResourceChange(Context::Background());
  ASSERT_FALSE(refused_err) << refused_err.Message();
  auto queue = refused_receiver(Context::Background());
  EXPECT_FALSE(Next(*queue));
}

TEST_F(ChangeStreamTest, TheSnapshotCallAnswersRecordsOrTheTransportsError) {
  tvapi::ManagedResourcesInfo info;
  info.add_dgs()->set_uuid(42);
  engine_.SetReply("ManagedResources", info);
  auto [snapshot, err] = client_->GetManagedResources(Context::Background());
  ASSERT_FALSE(err);
  ASSERT_EQ(snapshot.Dgs.size(), 1u);
  EXPECT_EQ(snapshot.Dgs[0].UUID, 42u);

  engine_.SetError("ManagedResources", grpc::StatusCode::UNAVAILABLE, "server is closing");
  auto failed = client_->GetManagedResources(Context::Background());
  ASSERT_TRUE(failed.err);
  // Unconverted: the transport's error, not a manager error.
  EXPECT_EQ(failed.err.As<common::MgrError>(), nullptr);
  const auto* status = failed.err.As<RPCStatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.err.Message(), "rpc error: code = Unavailable desc = server is closing");
  EXPECT_TRUE(failed.value.Dgs.empty());
}

}  // namespace
}  // namespace tolvamgr::quorvex
