// The engine client against a fake engine on 127.0.0.1: what each operation sends, how each
// answer and each failure reaches the caller.
#include "mgr/internal/quorvex/tolva_win_api_client.h"

#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "mgr/internal/common/wrapped_error.h"
#include "mgr/internal/quorvex/connection_wrapper.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/quorvex/tolva_error.h"
#include "tolvaapi_public.pb.h"

namespace tolvamgr::quorvex {
namespace {

using common::MgrError;
using testing::FakeEngineServer;

// Gives each test its own fake engine and a client dialled to it, so scripted replies and recorded
// requests don't carry over between tests. A test scripts the engine by RPC name, calls the
// client, then checks either the recorded request or the result that came back.
class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine has to be running before its address is read and dialled on the next line.
    engine_.Start();
    auto [conn, err] = DialEngine(engine_.address(), "");
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to dereference
    // an unset client.
    ASSERT_FALSE(err) << err.Message();
    // Kept beside the client because the stopped-engine test has to wait on the channel itself
    // until it reconnects.
    conn_ = conn;
    client_ = NewTolvaAPIClient(conn);
  }

  // The MgrError status and text of `err`, or -1 when it is no MgrError.
  static std::pair<int64_t, std::string> AsMgr(const Error& err) {
    // As gives null when the error is of another type. The -1 matches no status expected in these
    // tests, so a wrong type fails the comparison and still shows its text.
    const auto* mgr = err.As<MgrError>();
    if (!mgr) return {-1, err.Message()};
    return {mgr->ErrStatus, mgr->ErrMessage};
  }
  // The same reading for TolvaError, the type that drive-group edits and refused virtual-drive
  // deletes answer with.
  static std::pair<int64_t, std::string> AsTolva(const Error& err) {
    const auto* tolva = err.As<TolvaError>();
    if (!tolva) return {-1, err.Message()};
    return {tolva->ErrStatus, tolva->ErrMessage};
  }

  Context ctx_ = Context::Background();
  // Declared before the channel and the client, so it is destroyed after them: members go in
  // reverse order of declaration.
  FakeEngineServer engine_;
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<TolvaAPIClient> client_;
};

// After each call the test reads back what the engine recorded under the RPC's name. Where it uses
// at(0), a call that never reached the engine throws and fails the test instead of reading past
// the end.
TEST_F(EngineClientTest, RequestsCarryTheArgumentsAsTheEngineTakesThem) {
  ASSERT_FALSE(client_->Ping(ctx_));
  EXPECT_EQ(engine_.RequestsAs<tvapi::PingRequest>("Ping").at(0).seed(), 0u);

  // The empty reply is refused (see below); here the request is what counts.
  client_->CreatePhysicalDrive(ctx_, "nqn.a", true, 4096);
  auto pd = engine_.RequestsAs<tvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate").at(0);
  // Checked fatally because the next line indexes the list. The single NQN travels as a list of
  // one.
  ASSERT_EQ(pd.nvme_devs_size(), 1);
  EXPECT_EQ(pd.nvme_devs(0), "nqn.a");
  EXPECT_TRUE(pd.door_bell_forward());
  EXPECT_EQ(pd.restricted_size(), 4096u);

  ASSERT_FALSE(client_->ReplacePhysicalDrive(ctx_, 3, "nqn.b"));
  auto replace = engine_.RequestsAs<tvapi::PhysicalDriveReplaceRequest>("PhysicalDriveReplace");
  EXPECT_EQ(replace.at(0).old_pd_id(), 3);
  EXPECT_EQ(replace.at(0).new_dev(), "nqn.b");

  ASSERT_FALSE(client_->EditPhysicalDrive(ctx_, 2, "marker", "offline"));
  auto pd_edit = engine_.RequestsAs<tvapi::PhysicalDriveEditRequest>("PhysicalDriveEdit").at(0);
  EXPECT_EQ(pd_edit.pd_id(), 2);
  EXPECT_EQ(pd_edit.attr(), "marker");
  EXPECT_EQ(pd_edit.val(), "offline");

  ASSERT_FALSE(client_->DeletePhysicalDrive(ctx_, 7));
  auto pd_delete = engine_.RequestsAs<tvapi::PhysicalDriveDeleteRequest>("PhysicalDriveDelete");
  // The RPC takes a list, so the one id given must arrive as its only element.
  ASSERT_EQ(pd_delete.at(0).pd_ids_size(), 1);
  EXPECT_EQ(pd_delete.at(0).pd_ids(0), 7u);
  EXPECT_FALSE(pd_delete.at(0).replace());

  // The ids are deliberately unsorted, so a client that reordered them would fail. The strip size,
  // controller and journal arguments are non-default, so the zeros read back below prove they were
  // dropped. An empty reply still counts as success here, unlike for a physical drive.
  ASSERT_TRUE(client_
                  ->CreateDriveGroup(ctx_, {3, 1, 2}, common::DGM_RAID5, common::DGIT_FOREGROUND,
                                     65536, 1, true)
                  .ok());
  auto dg = engine_.RequestsAs<tvapi::DriveGroupCreateRequest>("DriveGroupCreate").at(0);
  EXPECT_EQ(std::vector<uint32_t>(dg.pd_ids().begin(), dg.pd_ids().end()),
            (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_EQ(dg.mode(), tvapi::DGM_RAID5);
  EXPECT_EQ(dg.init_type(), tvapi::DGIT_FOREGROUND);
  // Strip size, controller and journal are not the engine's to take at creation.
  EXPECT_EQ(dg.strip_shift(), 0u);
  EXPECT_EQ(dg.controller_id(), 0);
  EXPECT_FALSE(dg.create_journal());

  ASSERT_FALSE(client_->DeleteDriveGroup(ctx_, 1));
  EXPECT_EQ(engine_.RequestsAs<tvapi::DriveGroupDeleteRequest>("DriveGroupDelete").at(0).dg_ids(0),
            1u);

  // A size of 0 asks for all the space: it is sent as all_size with size 0, while 1 << 30 is sent
  // as that size with all_size false. The serial "SER" is accepted but not passed on, so the
  // request's serial reads empty.
  ASSERT_TRUE(client_->CreateVirtualDrive(ctx_, 1, 0, "SER").ok());
  ASSERT_TRUE(client_->CreateVirtualDrive(ctx_, 1, 1 << 30, "SER").ok());
  auto vd = engine_.RequestsAs<tvapi::VirtualDriveCreateRequest>("VirtualDriveCreate");
  ASSERT_EQ(vd.size(), 2u);
  EXPECT_TRUE(vd[0].all_size());
  EXPECT_EQ(vd[0].size(), 0u);
  EXPECT_FALSE(vd[1].all_size());
  EXPECT_EQ(vd[1].size(), 1u << 30);
  EXPECT_EQ(vd[0].serial(), "");

  // The 3, 4 and 5 are nonzero so that the zeros expected in cache_dg_id and iu_shift show that
  // none of them reached those fields.
  ASSERT_FALSE(client_->EditVirtualDrive(ctx_, 1, 2, 3, 4, 5, true, "stripecache", "none"));
  auto vd_edit = engine_.RequestsAs<tvapi::VirtualDriveEditRequest>("VirtualDriveEdit").at(0);
  EXPECT_EQ(vd_edit.dg_id(), 1);
  EXPECT_EQ(vd_edit.vd_id(), 2);
  EXPECT_EQ(vd_edit.attr(), "stripecache");
  EXPECT_EQ(vd_edit.value(), "none");
  EXPECT_TRUE(vd_edit.force());
  EXPECT_EQ(vd_edit.cache_dg_id(), 0);
  EXPECT_EQ(vd_edit.iu_shift(), 0u);

  ASSERT_FALSE(client_->DeleteVirtualDrive(ctx_, 1, 4, true));
  auto vd_delete = engine_.RequestsAs<tvapi::VirtualDriveDeleteRequest>("VirtualDriveDelete").at(0);
  EXPECT_EQ(vd_delete.dg_id(), 1u);
  EXPECT_EQ(vd_delete.vd_ids(0), 4u);
  EXPECT_TRUE(vd_delete.force());

  // The mode is converted from the manager's enum to the engine's, while the base time goes
  // through unchanged.
  ASSERT_FALSE(client_->SetCcSchedule(ctx_, common::CCS_WEEKLY, 1700000000));
  auto schedule = engine_.RequestsAs<tvapi::CCSetScheduleModeRequest>("CCSetScheduleMode").at(0);
  EXPECT_EQ(schedule.mode(), tvapi::CCS_WEEKLY);
  EXPECT_EQ(schedule.base_epoch(), 1700000000u);
  ASSERT_FALSE(client_->SetCcPolicy(ctx_, common::CCP_AUTO_FIX));
  EXPECT_EQ(engine_.RequestsAs<tvapi::CCSetPolicyRequest>("CCSetPolicy").at(0).policy(),
            tvapi::CCP_AUTO_FIX);
  ASSERT_FALSE(client_->StartCcManualTask(ctx_, {2, 0}, common::CCP_STOP_ON_ERROR));
  auto manual = engine_.RequestsAs<tvapi::CCStartManualTaskRequest>("CCStartManualTask").at(0);
  EXPECT_EQ(std::vector<uint32_t>(manual.dg_ids().begin(), manual.dg_ids().end()),
            (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(manual.policy(), tvapi::CCP_STOP_ON_ERROR);
  ASSERT_FALSE(client_->StopCcCurrentTask(ctx_));
  // This call has no argument besides the context, so the number of calls is what gets checked.
  EXPECT_EQ(engine_.Calls("CCStopCurrentTask"), 1);
  ASSERT_FALSE(client_->SetCcExcludedDGs(ctx_, {1, 3}));
  // Reading index 1 shows that the second id arrives too, and in its place.
  EXPECT_EQ(engine_.RequestsAs<tvapi::CCSetExcludedDGsRequest>("CCSetExcludedDGs").at(0).dg_ids(1),
            3u);

  // No reply was scripted for this RPC, and the fake's empty answer already counts as having a
  // configuration.
  ASSERT_TRUE(client_->HasLedConf(ctx_).value);
  EXPECT_EQ(engine_.RequestsAs<tvapi::ConfigDescribeRequest>("ConfigDescribe").at(0).type(),
            tvapi::CT_LED);

  // The caller gives only the start time and the client fills in the end from the current time.
  // Taking the clock before the call gives a firm lower bound, and the 5 seconds above it allow
  // for a slow run.
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_TRUE(client_->GetEvents(ctx_, 1234).ok());
  auto events = engine_.RequestsAs<tvapi::EventListRequest>("EventList").at(0);
  EXPECT_EQ(events.starttime(), 1234u);
  EXPECT_GE(events.endtime(), before);
  EXPECT_LE(events.endtime(), before + 5);
  // The severity and the empty type list are also filled in by the client, so the query isn't
  // narrowed by either.
  EXPECT_EQ(events.severity(), tvapi::EVS_ALL);
  EXPECT_EQ(events.eventtypes_size(), 0);
}

// SetReply fixes the answer for later calls of that RPC, so one scripted reply can serve several
// getters. The Queue variants used in later tests serve a single call each.
TEST_F(EngineClientTest, RepliesBecomeTheManagersRecords) {
  // Three getters read different parts of this one reply. The two UUID halves differ (11 and 22),
  // so swapping them would be caught.
  tvapi::VersionReply version;
  version.set_server_version("1.2.3-4");
  version.set_uuid_low(11);
  version.set_uuid_high(22);
  version.set_gpu_type(19);
  engine_.SetReply("Version", version);
  EXPECT_EQ(client_->GetVersion(ctx_).value, "1.2.3-4");
  EXPECT_EQ(client_->GetGPUType(ctx_).value, 19);
  auto uuid = client_->GetUUID(ctx_).value;
  EXPECT_EQ(uuid.Low, 11u);
  EXPECT_EQ(uuid.High, 22u);

  tvapi::ServiceStatusReply status;
  status.set_service_ready(true);
  status.set_need_reboot(true);
  engine_.SetReply("ServiceStatus", status);
  auto got = client_->GetStatus(ctx_).value;
  EXPECT_TRUE(got.Ready);
  EXPECT_TRUE(got.NeedReboot);
  // Left unset in the reply, so it must stay false even though the other two flags are true.
  EXPECT_FALSE(got.ControllerAvailable);

  tvapi::NVMeDriveListReply drives;
  auto* d = drives.add_nvme_drives();
  d->set_nqn("nqn.x");
  d->set_slot_id(4);
  d->set_model("M");
  d->set_capacity(1000);
  d->set_dev_path("\\\\?\\pci#x");
  // Set to true, as is is_root, so that the false values expected in the record prove these fields
  // aren't copied.
  d->set_binded(true);
  d->set_is_root(true);
  // A negative node must survive the conversion, which it would not if it passed through a wider
  // unsigned type.
  d->set_numa_node(-1);
  engine_.SetReply("NVMeDriveList", drives);
  auto listed = client_->GetNVMeDrives(ctx_).value;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Nqn, "nqn.x");
  EXPECT_EQ(listed[0].SlotID, 4);
  EXPECT_EQ(listed[0].Capacity, 1000u);
  EXPECT_EQ(listed[0].NumaNode, -1);
  // The engine's own view of binding and the root disk is not the manager's to take.
  EXPECT_FALSE(listed[0].Binded);
  EXPECT_FALSE(listed[0].IsRoot);

  tvapi::EventListReply events;
  // Descending ids: a client that sorted its events would put 3 first and fail the order check
  // below.
  for (uint64_t id : {5, 3}) {
    auto* e = events.add_event_list();
    e->set_id(id);
    e->set_severity(tvapi::EVS_WARN);
    (*e->mutable_event_keys())["pd"] = "1";
  }
  engine_.SetReply("EventList", events);
  auto got_events = client_->GetEvents(ctx_, 0).value;
  ASSERT_EQ(got_events.size(), 2u);
  EXPECT_EQ(got_events[0].ID, 5u);  // the engine's order
  EXPECT_EQ(got_events[1].Severity, tvapi::EVS_WARN);
  EXPECT_EQ(got_events[1].EventKeys.at("pd"), "1");

  tvapi::EventJsonReply catalogue;
  auto& entry = (*catalogue.mutable_eventjson_map())["qx.raid.pd.added"];
  entry.set_code(7);
  entry.set_severity("info");
  (*entry.mutable_messages())["1"] = "PD ${pd} added";
  engine_.SetReply("EventJson", catalogue);
  auto types = client_->GetEventTypes(ctx_).value;
  EXPECT_EQ(types.at("qx.raid.pd.added").Code, 7u);
  // The ${pd} placeholder comes through unexpanded; filling it in is not done by this call.
  EXPECT_EQ(types.at("qx.raid.pd.added").Messages.at("1"), "PD ${pd} added");

  tvapi::PhysicalDriveCreateReply created;
  // The item's code is left at 0, which counts as success, and the value returned is the first
  // item's UUID.
  created.add_pds()->set_pd_uuid(99);
  engine_.SetReply("PhysicalDriveCreate", created);
  EXPECT_EQ(client_->CreatePhysicalDrive(ctx_, "nqn.x", false, 0).value, 99u);

  tvapi::DriveGroupCreateReply dg;
  dg.set_dg_uuid(77);
  engine_.SetReply("DriveGroupCreate", dg);
  EXPECT_EQ(
      client_->CreateDriveGroup(ctx_, {0}, common::DGM_RAID0, common::DGIT_DEFAULT, 0, 0, false)
          .value,
      77u);
  tvapi::VirtualDriveCreateReply vd;
  // The id and the UUID differ so that the result, 55, shows which of the two is returned.
  vd.set_vd_id(3);
  vd.set_vd_uuid(55);
  engine_.SetReply("VirtualDriveCreate", vd);
  EXPECT_EQ(client_->CreateVirtualDrive(ctx_, 0, 0, "").value, 55u);

  // Whatever the engine describes, it holds an LED configuration.
  tvapi::ConfigDescribeReply led;
  engine_.SetReply("ConfigDescribe", led);
  EXPECT_TRUE(client_->HasLedConf(ctx_).value);
  // The scripted error takes over from the reply set just before. A missing configuration reaches
  // the caller as false together with an error, so a caller that looks at the error alone sees a
  // failure.
  engine_.SetError("ConfigDescribe", grpc::StatusCode::NOT_FOUND, "LED config does not exist");
  auto no_led = client_->HasLedConf(ctx_);
  EXPECT_FALSE(no_led.value);
  EXPECT_EQ(AsMgr(no_led.err), (std::pair<int64_t, std::string>{4, "LED config does not exist"}));
}

// The caller sees a refused call as MgrError 4 carrying the engine's text, or the code's name
// if the engine sent no text.
TEST_F(EngineClientTest, RefusalsBecomeInternalManagerErrors) {
  // The code and text the engine refuses with, and the text the caller should see.
  struct Case {
    grpc::StatusCode code;
    std::string message;
    std::string want;
  };
  // In the first row the engine's text wins and the code's name is absent. The other rows send no
  // text, so the name stands in. The status is 4 whichever code was sent.
  const Case cases[] = {
      {grpc::StatusCode::INVALID_ARGUMENT, "pd 3 not found", "pd 3 not found"},
      {grpc::StatusCode::FAILED_PRECONDITION, "", "FailedPrecondition"},
      {grpc::StatusCode::UNAVAILABLE, "", "Unavailable"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "", "DeadlineExceeded"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "", "ResourceExhausted"},
      {grpc::StatusCode::UNAUTHENTICATED, "", "Unauthenticated"},
  };
  for (const Case& c : cases) {
    // Each queued error is used up by the one call that follows, so the cases don't affect each
    // other.
    engine_.QueueError("PhysicalDriveEdit", c.code, c.message);
    EXPECT_EQ(AsMgr(client_->EditPhysicalDrive(ctx_, 1, "locating", "start")),
              (std::pair<int64_t, std::string>{4, c.want}))
        << c.want;
  }
  // A value outside the known codes falls back to its number.
  EXPECT_EQ(StatusCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

TEST_F(EngineClientTest, BatchAndEditFailuresMapToTheirOwnErrors) {
  // A drive-group edit maps every failure, so callers can tell the missing kernel option.
  engine_.QueueError("DriveGroupEdit", grpc::StatusCode::FAILED_PRECONDITION,
                     "spdk bdev: Does kernel param 'allow_spdk_bdev' enabled?");
  // This refusal gets status 17 and a fixed text in place of the engine's own. The two edits that
  // follow fall through to 18, which keeps the engine's text behind a prefix.
  EXPECT_EQ(
      AsTolva(client_->EditDriveGroup(ctx_, 0, "spdk_bdev", "enable")),
      (std::pair<int64_t, std::string>{17, "Should enable 'allow_spdk_bdev' in kernel option"}));
  engine_.QueueError("DriveGroupEdit", grpc::StatusCode::INVALID_ARGUMENT, "bad speed");
  EXPECT_EQ(AsTolva(client_->EditDriveGroup(ctx_, 0, "rebuild_speed", "warp")),
            (std::pair<int64_t, std::string>{
                18, "FIXME: unrecognized error from tolvaserver: bad speed"}));
  // With no text from the engine, the code's name goes behind the prefix instead.
  engine_.QueueError("DriveGroupEdit", grpc::StatusCode::INVALID_ARGUMENT, "");
  EXPECT_EQ(AsTolva(client_->EditDriveGroup(ctx_, 0, "rebuild_speed", "warp")),
            (std::pair<int64_t, std::string>{
                18, "FIXME: unrecognized error from tolvaserver: InvalidArgument"}));
  // The queued errors are used up by now, so this edit gets the fake's ordinary answer and
  // succeeds.
  EXPECT_FALSE(client_->EditDriveGroup(ctx_, 0, "rebuild_speed", "high"));

  // A refused virtual-drive delete: busy, or anything else.
  struct VdCase {
    std::string engine_text;
    int64_t status;
    std::string want;
  };
  // The number in the message is taken from the engine's text, not from the argument: each call
  // deletes drive 3, yet "VD12 is busy" yields VD(12), even in mid-sentence. "VD is busy" has no
  // number to extract, so it ends as an unrecognized error, status 18, with the full text kept.
  const VdCase vd_cases[] = {
      {"VD3 is busy", 10, "failed to delete: VD(3) is in use"},
      {"delete failed: VD12 is busy now", 10, "failed to delete: VD(12) is in use"},
      {"VD is busy", 18, "FIXME: unrecognized error from tolvaserver: VD is busy"},
      {"no such VD", 18, "FIXME: unrecognized error from tolvaserver: no such VD"},
  };
  for (const VdCase& c : vd_cases) {
    tvapi::VirtualDriveDeleteReply reply;
    // The RPC itself succeeds here and the failure sits in the reply's list, so a client that
    // checked only the call's status would report success.
    reply.add_failed_vds()->set_error_message(c.engine_text);
    engine_.QueueReply("VirtualDriveDelete", reply);
    EXPECT_EQ(AsTolva(client_->DeleteVirtualDrive(ctx_, 0, 3, false)),
              (std::pair<int64_t, std::string>{c.status, c.want}));
  }

  // A failed drive item is a plain error; a failed group item a manager error.
  tvapi::PhysicalDriveDeleteReply pd_reply;
  // Two failures are listed, but only the first one's text reaches the caller.
  pd_reply.add_failed_pds()->set_error_message("pd 7 is a member");
  pd_reply.add_failed_pds()->set_error_message("second");
  engine_.SetReply("PhysicalDriveDelete", pd_reply);
  Error pd_err = client_->DeletePhysicalDrive(ctx_, 7);
  ASSERT_TRUE(pd_err);
  EXPECT_EQ(pd_err.Message(), "pd 7 is a member");
  EXPECT_EQ(pd_err.As<common::ServerError>(), nullptr);

  tvapi::DriveGroupDeleteReply dg_reply;
  dg_reply.add_failed_dgs()->set_error_message("dg 1 has VDs");
  engine_.SetReply("DriveGroupDelete", dg_reply);
  EXPECT_EQ(AsMgr(client_->DeleteDriveGroup(ctx_, 1)),
            (std::pair<int64_t, std::string>{4, "dg 1 has VDs"}));

  // Creating a drive: no result at all, or a refused first result.
  engine_.SetReply("PhysicalDriveCreate", tvapi::PhysicalDriveCreateReply());
  // The RPC succeeded but listed no drive, so there is no UUID to return; the client makes this an
  // error rather than a success with 0.
  auto none = client_->CreatePhysicalDrive(ctx_, "nqn.a", false, 0);
  EXPECT_EQ(none.value, 0u);
  EXPECT_EQ(none.err.Message(), "[RAID] no result from server, please check.");
  tvapi::PhysicalDriveCreateReply refused;
  auto* first = refused.add_pds();
  // A nonzero code marks the item as refused. The 6 itself is not passed on: the caller sees
  // status 4 with the item's text.
  first->set_code(6);
  first->set_error_message("already a pd");
  // A UUID is present despite the refusal, so the 0 expected below shows it isn't handed out along
  // with the error.
  first->set_pd_uuid(5);
  engine_.SetReply("PhysicalDriveCreate", refused);
  auto refused_result = client_->CreatePhysicalDrive(ctx_, "nqn.a", false, 0);
  EXPECT_EQ(refused_result.value, 0u);
  EXPECT_EQ(AsMgr(refused_result.err), (std::pair<int64_t, std::string>{4, "already a pd"}));
}

TEST_F(EngineClientTest, OperationsTheEngineLacksAnswerWithoutACall) {
  // The entries share one signature so a single loop can check them. Those whose operation also
  // returns a value check that it is 0 before passing on the error.
  const std::vector<std::function<Error()>> lacking = {
      [&] { return client_->StartCopyback(ctx_, 1, 2, true); },
      [&] { return client_->StopCopyback(ctx_, 1); },
      [&] { return client_->ExportVirtualDrive(ctx_, 0, 1, {1}); },
      [&] { return client_->UnexportVirtualDrive(ctx_, 0, 1, {1}); },
      [&] { return client_->AddVirtualDriveCache(ctx_, 0, 1, 0, 2, 3); },
      [&] { return client_->RemoveVirtualDriveCache(ctx_, 0, 1, true); },
      [&] { return client_->ReplaceController(ctx_, 0); },
      [&] { return client_->DeleteController(ctx_, 0); },
      [&] { return client_->EnableController(ctx_, 0); },
      [&] { return client_->DisableController(ctx_, 0, false); },
      [&] {
        auto r = client_->CreateExportTarget(ctx_, "eth0", "10.0.0.1", common::ETTT_TCP,
                                             common::ETAF_IPV4, "4420");
        EXPECT_EQ(r.value, 0u);
        return r.err;
      },
      [&] { return client_->DeleteExportTarget(ctx_, 0, true); },
      [&] {
        auto r = client_->ConnectRemoteTarget(ctx_, common::RTTT_TCP, "10.0.0.2", common::RTAF_IPV4,
                                              "4420");
        EXPECT_EQ(r.value, 0u);
        return r.err;
      },
      [&] {
        auto r = client_->ImportMDDrive(ctx_, "a", "b");
        EXPECT_EQ(r.value, 0u);
        return r.err;
      },
  };
  for (size_t i = 0; i < lacking.size(); ++i) {
    Error err = lacking[i]();
    ASSERT_TRUE(err) << i;
    // The text is spelled out rather than taken from kNotSupported, so changing the constant fails
    // this test.
    EXPECT_EQ(err.Message(), "not supported") << i;
  }
  // Two operations do not answer with an error: disconnecting a remote target succeeds, and
  // listing SCSI drives succeeds with an empty list.
  EXPECT_FALSE(client_->DisconnectRemoteTarget(ctx_, 1));
  auto scsi = client_->GetSCSiDrives(ctx_);
  EXPECT_TRUE(scsi.ok());
  EXPECT_TRUE(scsi.value.empty());
  client_->Close();
  // Two of the RPC names are sampled to show that the answers came from the client without
  // reaching the engine.
  EXPECT_TRUE(engine_.Requests("ControllerReplace").empty());
  EXPECT_TRUE(engine_.Requests("SCSIDriveList").empty());
}

TEST_F(EngineClientTest, AStoppedEngineFailsEveryCallWithTheTransportsText) {
  engine_.Stop();
  auto [status, text] = AsMgr(client_->Ping(ctx_));
  EXPECT_EQ(status, 4);
  // The text comes from gRPC and may vary, so it only has to be present.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(AsMgr(client_->GetStatus(ctx_).err).first, 4);
  EXPECT_EQ(AsMgr(client_->DeleteDriveGroup(ctx_, 0)).first, 4);
  // Even a transport failure goes through the edit's own mapping, so it arrives as a TolvaError
  // with 18, not as a manager error with 4.
  EXPECT_EQ(AsTolva(client_->EditDriveGroup(ctx_, 0, "locating", "start")).first, 18);

  auto gpu = client_->GetGPUType(ctx_);
  // On failure the value is the explicit unknown marker, so a caller that ignores the error
  // doesn't take it for a real type.
  EXPECT_EQ(gpu.value, kUnknownGPUType);
  ASSERT_TRUE(gpu.err);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(gpu.err.Message().rfind("error while VersionRequest: ", 0), 0u) << gpu.err.Message();
  // This error adds context around the manager error, so the cause is looked up through the
  // wrapping. Its text must follow the prefix unchanged.
  const auto* cause = common::ErrorAs<MgrError>(gpu.err);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->ErrStatus, common::ErrInternal);
  EXPECT_EQ(gpu.err.Message(), "error while VersionRequest: " + cause->ErrMessage);

  // Once the engine is back, the same client reaches it (after the channel's reconnect).
  engine_.Start();
  // gRPC waits between reconnect attempts, so a Ping sent right after the restart could still
  // fail. This works only if the engine comes back at the address first dialled.
  ASSERT_TRUE(conn_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  EXPECT_FALSE(client_->Ping(ctx_));
}

// While Ping is held the engine doesn't answer, so only the context can end the call. Cancellation
// is tried first, then a deadline.
TEST_F(EngineClientTest, TheTokenBoundsEveryCall) {
  engine_.Hold("Ping");
  auto [cancel_ctx, cancel] = Context::WithCancel(ctx_);
  // Cancelling waits until the engine has received the call, so it is a call in flight that gets
  // cancelled, not one that never started. The explicit capture of cancel is needed because C++17
  // lambdas can't capture a structured binding directly.
  std::thread canceller([&, cancel = cancel] {
    engine_.WaitForCalls("Ping", 1);
    cancel();
  });
  EXPECT_EQ(AsMgr(client_->Ping(cancel_ctx)).first, 4);
  // Joined before the test can end, since destroying a joinable thread terminates the process.
  canceller.join();
  // The client returns without waiting for the engine to notice, so the engine's side has to be
  // waited for.
  EXPECT_TRUE(engine_.WaitForCancelled("Ping", 1));

  auto [short_ctx, release] = Context::WithTimeout(ctx_, std::chrono::milliseconds(200));
  auto [status, text] = AsMgr(client_->Ping(short_ctx));
  EXPECT_EQ(status, 4);
  // Leaving out the first letter matches both "Deadline" and "deadline".
  EXPECT_NE(text.find("eadline"), std::string::npos) << text;
  // Called only once the Ping has returned, so it is the deadline, not this release, that ends the
  // call.
  release();
  // The count is cumulative: the cancelled call and the timed-out one make 2.
  EXPECT_TRUE(engine_.WaitForCancelled("Ping", 2));
  engine_.Release("Ping");
  // Neither of the calls that were cut short leaves the client unusable.
  EXPECT_FALSE(client_->Ping(ctx_));
}

}  // namespace
}  // namespace tolvamgr::quorvex
