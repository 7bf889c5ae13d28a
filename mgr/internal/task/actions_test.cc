// The task actions over the real use cases, an orchestrator that follows a fake engine on
// 127.0.0.1, and the real event table: each action's name, its event code and parameters on
// success and on an engine failure, and the lookups that end a task without an event.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/db/db.h"
#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resources_orchestrator.h"
#include "mgr/internal/task/consistency_check_actions.h"
#include "mgr/internal/task/drive_group_actions.h"
#include "mgr/internal/task/manager_event_types.h"
#include "mgr/internal/task/physical_drive_actions.h"
#include "mgr/internal/task/result_event_recorder.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/task/virtual_drive_actions.h"
#include "mgr/internal/testing/manager_paths.h"
#include "mgr/internal/usecases/consistency_check_usecase.h"
#include "mgr/internal/usecases/controller_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/orchestrator_view.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::task {
namespace {

using namespace std::chrono_literals;
using namespace tolvamgr::common;
using quorvex::testing::FakeEngineServer;

using namespace ::tolvamgr::testing;  // the manager's file paths

// The engine's model: drives 3 and 4, groups 1 and 2, virtual drives 2 and 7 of group 1 and 5 of
// group 2,
// controller 0. Drive 4, group 2 and virtual drive 7 are what the creations answer.
constexpr uint64_t kPd = 0x101, kNewPd = 0x102, kDg = 0x201, kNewDg = 0x202, kVd = 0x301,
                   kCacheVd = 0x302, kNewVd = 0x303, kCx = 0x401, kMissing = 0x999;

// Built anew on each call, so SetUp and the plain-action loop give the engine the same inventory.
// A uuid and its short id differ (0x101 against 3): the actions are made with uuids while the
// events are expected to carry the ids, so a mix-up of the two shows in the compared parameters.
tvapi::ManagedResourcesInfo Model() {
  tvapi::ManagedResourcesInfo info;
  for (auto [uuid, id] : {std::pair{kPd, 3}, std::pair{kNewPd, 4}}) {
    auto* pd = info.add_pds();
    pd->set_uuid(uuid);
    pd->set_pd_id(id);
  }
  for (auto [uuid, id] : {std::pair{kDg, 1}, std::pair{kNewDg, 2}}) {
    auto* dg = info.add_dgs();
    dg->set_uuid(uuid);
    dg->set_dg_id(id);
    dg->set_state(tvapi::DGS_OPTIMAL);
  }
  // Virtual drive 5 lies in group 2: a cache pair spans two groups.
  for (auto [uuid, id, dgUuid, dgId] :
       {std::tuple{kVd, 2, kDg, 1}, std::tuple{kCacheVd, 5, kNewDg, 2},
        std::tuple{kNewVd, 7, kDg, 1}}) {
    // Each virtual drive carries its group's uuid and id as a pair, and the two must agree with
    // the groups above. The events of kVd expect vd_id 2 with dg_id 1, those of kCacheVd vd_id 5
    // with dg_id 2.
    auto* vd = info.add_vds();
    vd->set_uuid(uuid);
    vd->set_vd_id(id);
    vd->set_dg_uuid(dgUuid);
    vd->set_dg_id(dgId);
  }
  auto* cx = info.add_cxs();
  cx->set_uuid(kCx);
  cx->set_id(0);
  return info;
}

// Stores what the consistency-check service would keep of a specific-time schedule.
class ScheduleStore : public SpecificTimeScheduleSetter {
 public:
  // Keeps just the last call's values and reports success, so a schedule failure seen in these
  // cases comes from the engine call and not from here.
  Error SetScheduleSetting(ConsistencyCheckScheduleMode m, uint64_t epoch) override {
    mode = m;
    baseEpoch = epoch;
    return Error();
  }
  // Starts as off, a value the cases never pass in, so a later CCS_SPECIFIC_TIME proves that the
  // setter was called.
  ConsistencyCheckScheduleMode mode = CCS_OFF;
  uint64_t baseEpoch = 0;
};

// One stored event as the cases compare it: the type's name and the parameters.
struct Stored {
  std::string name;
  EventParams params;
  // Lets whole vectors of events be compared with EXPECT_EQ: the count, the order, the names and
  // the parameters must all match, so an extra event fails a case just as a missing one does.
  bool operator==(const Stored&) const = default;
};

// GoogleTest prints a mismatch through this operator; without it a failed comparison would not
// show the parameters in readable form.
std::ostream& operator<<(std::ostream& out, const Stored& s) {
  out << s.name << " " << nlohmann::json(s.params).dump();
  return out;
}

// Turns a code into the name that is stored with an event, by a linear search of the event table.
// A code that is not in the table gives an empty name, which then fails the comparison with the
// stored event instead of crashing the case.
std::string TypeName(uint64_t code) {
  for (const EventType& type : ManagerEventTypes()) {
    if (type.Code == code) return type.Name;
  }
  return "";
}

// Fixture that wires one engine, orchestrator, database and recorder per test. Members are built
// in the order of their declaration and destroyed in reverse, so what others are constructed from
// (the machine, the database, the notifier) must stay declared before the recorder and the
// orchestrator.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::New(kLogPath, log::OptNoStderr);
    db_.init();
    // The replies are set before Start, so that the orchestrator's first pull already gets the
    // model. The creation replies name entities that the model lists too: the new drive, group and
    // virtual drive are known from the start and need no change of inventory during a test.
    engine_.SetReply("ManagedResources", Model());
    tvapi::PhysicalDriveCreateReply pdReply;
    auto* made = pdReply.add_pds();
    made->set_pd_uuid(kNewPd);
    made->set_pd_id(4);
    engine_.SetReply("PhysicalDriveCreate", pdReply);
    tvapi::DriveGroupCreateReply dgReply;
    dgReply.set_dg_uuid(kNewDg);
    dgReply.set_dg_id(2);
    engine_.SetReply("DriveGroupCreate", dgReply);
    tvapi::VirtualDriveCreateReply vdReply;
    vdReply.set_vd_uuid(kNewVd);
    vdReply.set_vd_id(7);
    engine_.SetReply("VirtualDriveCreate", vdReply);
    engine_.Start();

    // A failed ASSERT here leaves SetUp early and skips the test body, but GoogleTest still runs
    // TearDown, which therefore has to cope with a half-built fixture.
    auto [channel, err] = quorvex::DialEngine(engine_.address(), "");
    ASSERT_TRUE(err.ok()) << err.Message();
    // Gets the same notifier as the recorder and the task contexts, so resource changes and events
    // are announced in one place.
    orch_ = std::make_shared<raid::ResourcesOrchestrator>(
        quorvex::NewTolvaAPIClient(channel), quorvex::NewTolvaAsyncAPIClient(channel), *notifier_,
        std::vector<raid::Option>{raid::WithMaxTimeout(5s), raid::WithStreamRetryStep(10ms)});
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    // Kept in a member because TearDown needs it to end the thread that is started on the next
    // line.
    cancel_ = cancel;
    // The init-capture copies the context into the lambda: the thread goes on running after SetUp
    // returns, when the local binding is gone.
    runner_ = std::thread([this, ctx = ctx] { orch_->Run(ctx); });
    // Waits until the engine has seen one pull and one open stream. That shows the requests
    // arrived, not that the answer has been stored, which is why the loop below polls the stores
    // as well.
    ASSERT_TRUE(engine_.WaitForCalls("ManagedResources", 1));
    ASSERT_TRUE(engine_.WaitForStreams(1));

    auto view = usecases::NewResourceOrchestrator(orch_);
    // The start-up pull has filled the stores once the group is there.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls for kNewDg, the last group in the model, for at most ten seconds. Without this wait an
    // action could look up an entity before the first pull was stored and fail now and then.
    while (view->GetDgStore()->Find(kNewDg).err && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // The loop watched the groups alone and also ends at its deadline, so the virtual drives are
    // checked here before a test relies on them.
    ASSERT_TRUE(view->GetVdStore()->Find(kNewVd).ok());
    // The five use cases are built on the same view, whose stores were just seen to be filled.
    pd_ = ViewOf(std::make_shared<usecases::PhysicalDriveUsecase>(view));
    dg_ = ViewOf(std::make_shared<usecases::DriveGroupUsecase>(view));
    vd_ = ViewOf(std::make_shared<usecases::VirtualDriveUsecase>(view));
    cx_ = ViewOf(std::make_shared<usecases::ControllerUsecase>(view));
    cc_ = ViewOf(std::make_shared<usecases::ConsistencyCheckUsecase>(view));
  }
  // The order matters: cancel first so that Run can return, then join, and stop the engine last so
  // that it outlives the orchestrator's thread. The two guards cover a SetUp that ended before the
  // thread began; destroying a thread that is still joinable would terminate the process.
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    engine_.Stop();
  }

  // Executes the action on the calling thread, without a task manager, so its event is already
  // stored when this returns and NewEvents can be called right after. The context is the
  // background one, which no case cancels.
  Error Run(taskAction& action) {
    return action.Execute(
        TaskCtx(services::Context::Background(), &logger_, &recorder_, notifier_.get()));
  }
  template <typename T>
  Result<T> Run(resultTaskAction<T>& action) {
    // Same context as in the overload above, for the creations, which give the new entity together
    // with the error. On failure the cases expect the entity to be null.
    return action.Execute(
        TaskCtx(services::Context::Background(), &logger_, &recorder_, notifier_.get()));
  }
  // The events stored since the last call, oldest first.
  std::vector<Stored> NewEvents() {
    // Reads the table from its start on each call, ordered by rising id, because seen_ is a number
    // of rows and not an id. This holds as long as no rows are removed between two calls; a
    // deletion would shift the index and hide new events.
    auto [rows, err] = db::ListRows<db::EventForm>(db_, db::EventsTable, "", {}, "id", 0, db::ASC);
    EXPECT_TRUE(err.ok()) << err.Message();
    std::vector<Stored> out;
    for (size_t i = seen_; i < rows.size(); ++i) {
      // The parameters are stored as JSON text and parsed back here, so the cases compare keys and
      // values instead of the layout of a string. Text that is not valid JSON throws and fails the
      // test.
      out.push_back({rows[i].Name, nlohmann::json::parse(rows[i].Params).get<EventParams>()});
    }
    // Moves on whether or not the caller's comparison holds, so an unexpected event is reported
    // once and does not spill into the next case.
    seen_ = rows.size();
    return out;
  }

  // Declared first and so destroyed last: the database, the logs and the audit file read at the
  // end of these tests live under the machine's paths.
  sim::TestMachine machine_;
  db::DB db_{kConfDir, kDbPath};
  std::unique_ptr<notifier::Notifier> notifier_ = notifier::NewNotifier();
  log::LoggerProvider logger_;
  // Built from the database and the notifier, so both have to stay declared above it.
  ResultEventRecorder recorder_{db_, *notifier_};
  FakeEngineServer engine_;
  std::shared_ptr<raid::ResourcesOrchestrator> orch_;
  services::CancelFunc cancel_;
  std::thread runner_;
  // Number of event rows already handed out by NewEvents. GoogleTest makes a new fixture for each
  // test, so it starts at zero together with a new database object.
  size_t seen_ = 0;
  std::shared_ptr<PhysicalDriveUsecase> pd_;
  std::shared_ptr<DriveGroupUsecase> dg_;
  std::shared_ptr<VirtualDriveUsecase> vd_;
  std::shared_ptr<ControllerUsecase> cx_;
  std::shared_ptr<ConsistencyCheckUsecase> cc_;
};

struct PlainCase {
  // A factory and not a ready action, because each case runs twice, once for success and once for
  // the refusal, and each run gets an action of its own.
  std::function<std::shared_ptr<taskAction>()> make;
  std::string name;
  // Code of the success event. The failure event has the next code, so 1008 stands for both 1008
  // and 1009.
  uint64_t success;
  EventParams params;   // of the success event
  std::string method;   // the engine call that a failure case refuses
  EventParams failure;  // of the failure event, "error" aside
};

TEST_F(ActionsTest, EveryPlainActionRecordsItsCodesWithItsParameters) {
  // The method need not belong to the entity in the name: AddDriveGroupHotspares is refused
  // through PhysicalDriveEdit, since hot spares are set on the drives. Names are matched exactly,
  // including the lower-case first letter of disableDriveGroupSpdkBdev. The schedule and policy
  // cases give their mode or policy on success only; their failure event holds nothing but the
  // error.
  const std::vector<PlainCase> cases = {
      {[&] { return DeletePhysicalDrive(kPd, pd_); },
       "DeletePhysicalDrive",
       1008,
       {{"pd_id", "3"}},
       "PhysicalDriveDelete",
       {{"pd_id", "3"}}},
      {[&] { return LocatePhysicalDrive(kPd, pd_); },
       "LocatePhysicalDrive",
       1010,
       {{"pd_id", "3"}},
       "PhysicalDriveEdit",
       {{"pd_id", "3"}}},
      {[&] { return UnlocatePhysicalDrive(kPd, pd_); },
       "UnlocatePhysicalDrive",
       1012,
       {{"pd_id", "3"}},
       "PhysicalDriveEdit",
       {{"pd_id", "3"}}},
      {[&] { return SetPhysicalDriveHotspareGlobal(kPd, pd_); },
       "SetPhysicalDriveHotspareGlobal",
       1014,
       {{"pd_id", "3"}},
       "PhysicalDriveEdit",
       {{"pd_id", "3"}}},
      {[&] { return UnsetPhysicalDriveHotspareGlobal(kPd, pd_); },
       "UnsetPhysicalDriveHotspareGlobal",
       1016,
       {{"pd_id", "3"}},
       "PhysicalDriveEdit",
       {{"pd_id", "3"}}},
      {[&] { return SetPhysicalDriveHotspare(kPd, {kDg}, pd_); },
       "SetPhysicalDriveHotspare",
       1018,
       {{"pd_id", "3"}},
       "PhysicalDriveEdit",
       {{"pd_id", "3"}}},
      {[&] { return MarkPhysicalDrive(kPd, PDM_OFFLINE, pd_); },
       "MarkPhysicalDrive",
       1024,
       {{"pd_id", "3"}, {"marker", "offline"}},
       "PhysicalDriveEdit",
       {{"pd_id", "3"}, {"marker", "offline"}}},
      {[&] { return ReplacePhysicalDrive(kPd, "nqn.new", pd_); },
       "ReplacePhysicalDrive",
       1026,
       {{"pd_id", "3"}, {"device", "nqn.new"}},
       "PhysicalDriveReplace",
       {{"pd_id", "3"}, {"device", "nqn.new"}}},
      {[&] { return DeleteDriveGroup(kDg, dg_); },
       "DeleteDriveGroup",
       1030,
       {{"dg_id", "1"}},
       "DriveGroupDelete",
       {{"dg_id", "1"}}},
      {[&] { return LocateDriveGroup(kDg, dg_); },
       "LocateDriveGroup",
       1032,
       {{"dg_id", "1"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}}},
      {[&] { return UnlocateDriveGroup(kDg, dg_); },
       "UnlocateDriveGroup",
       1034,
       {{"dg_id", "1"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}}},
      {[&] { return AddDriveGroupHotspares(kDg, {kPd}, dg_); },
       "AddDriveGroupHotspares",
       1020,
       {{"dg_id", "1"}},
       "PhysicalDriveEdit",
       {{"dg_id", "1"}}},
      {[&] { return SetDriveGroupRebuildSpeed(kDg, DGSM_HIGH, dg_); },
       "SetDriveGroupRebuildSpeed",
       1036,
       {{"dg_id", "1"}, {"speed", "high"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}, {"speed", "high"}}},
      {[&] { return SetDriveGroupInitSpeed(kDg, DGSM_LOW, dg_); },
       "SetDriveGroupInitSpeed",
       1038,
       {{"dg_id", "1"}, {"speed", "low"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}, {"speed", "low"}}},
      {[&] { return SetDriveGroupResyncSpeed(kDg, DGSM_NORMAL, dg_); },
       "SetDriveGroupResyncSpeed",
       1040,
       {{"dg_id", "1"}, {"speed", "normal"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}, {"speed", "normal"}}},
      {[&] { return SetDriveGroupCcSpeed(kDg, DGSM_EXTREME, dg_); },
       "SetDriveGroupCcSpeed",
       1042,
       {{"dg_id", "1"}, {"speed", "extreme"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}, {"speed", "extreme"}}},
      {[&] { return SetDriveGroupController(kDg, kCx, cx_, dg_); },
       "SetDriveGroupController",
       1044,
       {{"dg_id", "1"}, {"cx_id", "0"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}, {"cx_id", "0"}}},
      {[&] { return EnableDriveGroupAutoFailover(kDg, dg_); },
       "EnableDriveGroupAutoFailover",
       1046,
       {{"dg_id", "1"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}}},
      {[&] { return DisableDriveGroupAutoFailover(kDg, dg_); },
       "DisableDriveGroupAutoFailover",
       1048,
       {{"dg_id", "1"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}}},
      {[&] { return EnableDriveGroupSpdkBdev(kDg, dg_); },
       "EnableDriveGroupSpdkBdev",
       1050,
       {{"dg_id", "1"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}}},
      {[&] { return DisableDriveGroupSpdkBdev(kDg, dg_); },
       "disableDriveGroupSpdkBdev",
       1052,
       {{"dg_id", "1"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}}},
      {[&] { return SetDriveGroupJournalMode(kDg, DGJ_ALWAYS_ON, dg_); },
       "SetDriveGroupJournalMode",
       1054,
       {{"dg_id", "1"}, {"mode", "always_on"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}, {"mode", "always_on"}}},
      {[&] { return SetDriveGroupRescueMode(kDg, dg_); },
       "SetDriveGroupRescueMode",
       1056,
       {{"dg_id", "1"}},
       "DriveGroupEdit",
       {{"dg_id", "1"}}},
      {[&] { return DeleteVirtualDrive(kVd, true, vd_); },
       "DeleteVirtualDrive",
       1062,
       {{"vd_id", "2"}, {"dg_id", "1"}},
       "VirtualDriveDelete",
       {{"vd_id", "2"}, {"dg_id", "1"}}},
      {[&] { return StartConsistencyCheckManualTask({kDg}, CCP_AUTO_FIX, cc_); },
       "StartConsistencyCheckManualTask",
       1078,
       {},
       "CCStartManualTask",
       {}},
      {[&] { return StopConsistencyCheckCurrentTask(cc_); },
       "StopConsistencyCheckCurrentTask",
       1080,
       {},
       "CCStopCurrentTask",
       {}},
      {[&] { return SetConsistencyCheckSchedule(CCS_WEEKLY, 1700000000, cc_); },
       "SetConsistencyCheckSchedule",
       1082,
       {{"mode", "weekly"}},
       "CCSetScheduleMode",
       {}},
      {[&] { return SetConsistencyCheckPolicy(CCP_STOP_ON_ERROR, cc_); },
       "SetConsistencyCheckPolicy",
       1084,
       {{"policy", "stop_on_error"}},
       "CCSetPolicy",
       {}},
      {[&] { return SetConsistencyCheckExcludedDgs({kDg}, cc_); },
       "SetConsistencyCheckExcludedDgs",
       1086,
       {},
       "CCSetExcludedDGs",
       {}},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto action = c.make();
    EXPECT_EQ(action->Name(), c.name);
    Error err = Run(*action);
    ASSERT_TRUE(err.ok()) << err.Message();
    // Compares against a vector of exactly one event, so an action that recorded twice, or also
    // recorded a failure, would not pass.
    EXPECT_EQ(NewEvents(), (std::vector<Stored>{{TypeName(c.success), c.params}}));

    // Refuses only the call that does the work. The lookups still succeed, so the action gets as
    // far as its failure event and can fill in ids such as pd_id.
    engine_.SetError(c.method, grpc::StatusCode::FAILED_PRECONDITION, "refused by the engine");
    err = Run(*c.make());
    // Lifts the refusal before the next case, many of which use the same engine method. The model
    // is set again straight away because the orchestrator may pull it at any time. The creation
    // replies of SetUp are not set again, so a creation added to this table would need its own.
    engine_.ClearAnswers();
    engine_.SetReply("ManagedResources", Model());
    ASSERT_FALSE(err.ok());
    EventParams failure = c.failure;
    // Taken from the error the action returned, so the case requires the event to carry the very
    // text the caller gets, whatever is added around the engine's message.
    failure["error"] = err.Message();
    // For DeletePhysicalDrive this looks up 1008 + 1 = 1009 and expects pd_id 3 plus the error
    // text.
    EXPECT_EQ(NewEvents(), (std::vector<Stored>{{TypeName(c.success + 1), failure}}));
  }
}

TEST_F(ActionsTest, TheCreationsGiveTheNewEntityAndRecordItsId) {
  auto pd = CreatePhysicalDrive("nqn.dev", true, 1 << 30, 5s, pd_);
  EXPECT_EQ(pd->Name(), "CreatePhysicalDrive");
  auto [drive, pdErr] = Run(*pd);
  ASSERT_TRUE(pdErr.ok()) << pdErr.Message();
  // The uuid comes from the engine's canned reply and the entity is in the model as well, which is
  // why the event can be expected to hold pd_id 4.
  EXPECT_EQ(drive->Uuid, kNewPd);
  EXPECT_EQ(NewEvents(),
            (std::vector<Stored>{{"task_result.create_physical_drive.success", {{"pd_id", "4"}}}}));

  // kPd + 10 and kPd + 11 are 0x10b and 0x10c, which the model does not have. Unlike the failed
  // lookups of the next test, this failure does leave an event, and its number counts the four
  // drives asked for, not the two that exist.
  auto dg = CreateDriveGroup(
      {{kPd, kNewPd, kPd + 10, kPd + 11}, DGM_RAID5, DGIT_DEFAULT, 0, 0, false, dg_});
  // Two of the four drives are not in the model: the group cannot be made.
  auto [none, dgErr] = Run(*dg);
  ASSERT_FALSE(dgErr.ok());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(
      NewEvents(),
      (std::vector<Stored>{{"task_result.create_drive_group.failed",
                            {{"mode", "raid5"}, {"number", "4"}, {"error", dgErr.Message()}}}}));
  // Both drives exist now. In the expected event the two values of 2 mean different things: number
  // is the count of drives passed in, dg_id is the id of the new group.
  auto made = CreateDriveGroup({{kPd, kNewPd}, DGM_RAID1, DGIT_DEFAULT, 0, 0, false, dg_});
  EXPECT_EQ(made->Name(), "CreateDriveGroup");
  auto [group, madeErr] = Run(*made);
  ASSERT_TRUE(madeErr.ok()) << madeErr.Message();
  EXPECT_EQ(group->Uuid, kNewDg);
  EXPECT_EQ(NewEvents(),
            (std::vector<Stored>{{"task_result.create_drive_group.success",
                                  {{"mode", "raid1"}, {"number", "2"}, {"dg_id", "2"}}}}));

  // The event joins two sources: dg_id 1 belongs to the group passed in, vd_id 7 to the drive just
  // created.
  auto vd = CreateVirtualDrive(kDg, 1 << 30, "SER1", vd_, dg_);
  EXPECT_EQ(vd->Name(), "CreateVirtualDrive");
  auto [virt, vdErr] = Run(*vd);
  ASSERT_TRUE(vdErr.ok()) << vdErr.Message();
  EXPECT_EQ(virt->Uuid, kNewVd);
  EXPECT_EQ(NewEvents(), (std::vector<Stored>{{"task_result.create_virtual_drive.success",
                                               {{"dg_id", "1"}, {"vd_id", "7"}}}}));

  // Both refusals are set before either action runs, and the events are read once afterwards, so
  // the comparison also checks that they are stored in the order of the runs.
  engine_.SetError("PhysicalDriveCreate", grpc::StatusCode::INVALID_ARGUMENT, "no such device");
  engine_.SetError("VirtualDriveCreate", grpc::StatusCode::RESOURCE_EXHAUSTED, "no room");
  auto [noPd, noPdErr] = Run(*CreatePhysicalDrive("nqn.gone", false, 0, 5s, pd_));
  auto [noVd, noVdErr] = Run(*CreateVirtualDrive(kDg, 0, "", vd_, dg_));
  EXPECT_EQ(noPd, nullptr);
  EXPECT_EQ(noVd, nullptr);
  // A drive that could not be created has no id, so its failure event names the device instead of
  // a pd_id. The virtual drive's group was found, so its dg_id is there.
  EXPECT_EQ(NewEvents(),
            (std::vector<Stored>{{"task_result.create_physical_drive.failed",
                                  {{"device", "nqn.gone"}, {"error", noPdErr.Message()}}},
                                 {"task_result.create_virtual_drive.failed",
                                  {{"dg_id", "1"}, {"error", noVdErr.Message()}}}}));
}

TEST_F(ActionsTest, AFailedLookupEndsTheTaskWithItsErrorAndRecordsNothing) {
  // Here an entity is unknown before the engine is asked for anything. The event parameters would
  // need the ids of that entity, and the expected result is an error with no event at all, in
  // contrast to an engine refusal.
  const std::vector<std::function<std::shared_ptr<taskAction>()>> cases = {
      [&] { return DeletePhysicalDrive(kMissing, pd_); },
      [&] { return MarkPhysicalDrive(kMissing, PDM_BAD, pd_); },
      [&] { return DeleteDriveGroup(kMissing, dg_); },
      [&] { return SetDriveGroupCcSpeed(kMissing, DGSM_LOW, dg_); },
      // The group is found; the controller is not.
      [&] { return SetDriveGroupController(kDg, kMissing, cx_, dg_); },
      [&] { return DeleteVirtualDrive(kMissing, false, vd_); },
      // The source is found; the target is not.
      [&] { return AddVirtualDriveCache(kVd, kMissing, 4096, vd_); },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The factory's shared pointer is a temporary that lives to the end of the full expression, so
    // the action exists for as long as Run uses it.
    Error err = Run(*cases[i]());
    EXPECT_FALSE(err.ok());
    EXPECT_TRUE(NewEvents().empty());
  }
  // Stands outside the table because a creation returns an entity as well and goes through the
  // other Run overload.
  auto [none, err] = Run(*CreateVirtualDrive(kMissing, 0, "", vd_, dg_));
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(NewEvents().empty());
  // The missing group has to stop the action before the creation request; an error coming back
  // from the engine would have counted a call here.
  EXPECT_EQ(engine_.Calls("VirtualDriveCreate"), 0);
}

TEST_F(ActionsTest, TheCacheActionsLookUpBothDrivesAndRecordTheEnginesRefusal) {
  // This engine offers no cache pairing: the client refuses without a call.
  auto add = AddVirtualDriveCache(kVd, kCacheVd, 4096, vd_);
  EXPECT_EQ(add->Name(), "AddVirtualDriveCache");
  EXPECT_EQ(RemoveVirtualDriveCache(kVd, false, vd_)->Name(), "RemoveVirtualDriveCache");
  // Both lookups succeed before the refusal, so the event can name the two drives and their
  // groups: 2 in group 1 and 5 in group 2.
  Error err = Run(*add);
  EXPECT_EQ(err.Message(), "not supported");
  EXPECT_EQ(NewEvents(), (std::vector<Stored>{{"task_result.add_virtual_drive_cache.failed",
                                               {{"vd_id1", "2"},
                                                {"dg_id1", "1"},
                                                {"vd_id2", "5"},
                                                {"dg_id2", "2"},
                                                {"error", "not supported"}}}}));
  // Removal takes one drive, so its event uses the plain keys vd_id and dg_id instead of the
  // numbered ones of the pairing.
  err = Run(*RemoveVirtualDriveCache(kVd, false, vd_));
  EXPECT_EQ(NewEvents(),
            (std::vector<Stored>{{"task_result.remove_virtual_drive_cache.failed",
                                  {{"vd_id", "2"}, {"dg_id", "1"}, {"error", "not supported"}}}}));
}

TEST_F(ActionsTest, TheSettingRunsPolicyExcludedAndScheduleEachWithItsEvent) {
  auto setter = std::make_shared<ScheduleStore>();
  // One action made of three steps, each of which leaves its own event; there is no further event
  // for the action as a whole.
  auto action =
      SetConsistencyCheckSetting(setter, CCS_SPECIFIC_TIME, 1800000000, CCP_AUTO_FIX, {kDg}, cc_);
  EXPECT_EQ(action->Name(), "SetConsistencyCheckSetting");
  ASSERT_TRUE(Run(*action).ok());
  EXPECT_EQ(
      NewEvents(),
      (std::vector<Stored>{
          {"task_result.set_consistency_check_policy.success", {{"policy", "auto_fix"}}},
          {"task_result.set_consistency_check_excluded_dgs.success", {}},
          {"task_result.set_consistency_check_schedule.success", {{"mode", "specific_time"}}}}));
  // The engine's own schedule is turned off; the manager keeps the specific time.
  auto sent = engine_.RequestsAs<tvapi::CCSetScheduleModeRequest>("CCSetScheduleMode");
  // Fatal, because the next lines index the vector.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mode(), tvapi::CCS_OFF);
  EXPECT_EQ(sent[0].base_epoch(), 0u);
  EXPECT_EQ(setter->mode, CCS_SPECIFIC_TIME);
  EXPECT_EQ(setter->baseEpoch, 1800000000u);

  // Another mode goes to the engine as it is; a refused schedule stops before the setter.
  engine_.SetError("CCSetScheduleMode", grpc::StatusCode::INTERNAL, "schedule refused");
  // The excluded list is empty this time, yet its step still runs and records its event. The
  // refusal set above stays in force for the rest of the test.
  auto monthly = SetConsistencyCheckSetting(setter, CCS_MONTHLY, 1900000000, CCP_NONE, {}, cc_);
  Error err = Run(*monthly);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(
      NewEvents(),
      (std::vector<Stored>{
          {"task_result.set_consistency_check_policy.success", {{"policy", "none"}}},
          {"task_result.set_consistency_check_excluded_dgs.success", {}},
          {"task_result.set_consistency_check_schedule.failed", {{"error", err.Message()}}}}));
  // Requests that the engine refused are listed too, so the monthly one is second, after the
  // CCS_OFF request of the first run.
  sent = engine_.RequestsAs<tvapi::CCSetScheduleModeRequest>("CCSetScheduleMode");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].mode(), tvapi::CCS_MONTHLY);
  EXPECT_EQ(sent[1].base_epoch(), 1900000000u);
  // Still the value of the first run, which shows that the refused monthly schedule never reached
  // the setter.
  EXPECT_EQ(setter->mode, CCS_SPECIFIC_TIME);

  // The first failing step ends it.
  engine_.SetError("CCSetPolicy", grpc::StatusCode::INTERNAL, "policy refused");
  err = Run(*SetConsistencyCheckSetting(setter, CCS_DAILY, 0, CCP_NONE, {}, cc_));
  // Just one event: with the policy refused, neither the excluded groups nor the schedule is
  // tried.
  EXPECT_EQ(NewEvents(), (std::vector<Stored>{{"task_result.set_consistency_check_policy.failed",
                                               {{"error", err.Message()}}}}));
  // Two calls from the two earlier runs; the third run must not add one.
  EXPECT_EQ(engine_.Calls("CCSetExcludedDGs"), 2);
}

TEST_F(ActionsTest, AuditParamsAreTheRequestFieldsInOrderWithNumbersForEnumsAndNanoseconds) {
  struct Case {
    std::shared_ptr<taskAction> action;
    const char* json;
  };
  // The actions are built but not run, as only their JSON is wanted. Uuids appear in decimal:
  // 0x301 is 769, 0x302 is 770, 0x101 is 257, 0x201 is 513, 0x202 is 514 and 0x401 is 1025.
  // Whether an empty Usecase field appears differs by action: deletion and cache pairing have it,
  // cache removal does not.
  const Case cases[] = {
      {DeleteVirtualDrive(kVd, true, vd_), R"({"Uuid":769,"Force":true,"Usecase":{}})"},
      {AddVirtualDriveCache(kVd, kCacheVd, 4096, vd_),
       R"({"Uuid":769,"TargetUuid":770,"IndirectionUnitSize":4096,"Usecase":{}})"},
      {RemoveVirtualDriveCache(kVd, false, vd_), R"({"Uuid":769,"Force":false})"},
      {MarkPhysicalDrive(kPd, PDM_GOOD, pd_), R"({"Uuid":257,"Marker":4})"},
      {SetPhysicalDriveHotspare(kPd, {kDg, kNewDg}, pd_), R"({"Uuid":257,"DgUuids":[513,514]})"},
      {SetDriveGroupRebuildSpeed(kDg, DGSM_EXTREME, dg_), R"({"DgUuid":513,"SpeedMode":32})"},
      {SetDriveGroupController(kDg, kCx, cx_, dg_), R"({"DgUuid":513,"CxUuid":1025})"},
      {DeleteDriveGroup(kDg, dg_), R"({"Uuid":513})"},
      {EnableDriveGroupAutoFailover(kDg, dg_), R"({"DgUuid":513})"},
      {SetDriveGroupJournalMode(kDg, DGJ_DEGRADE_ONLY, dg_), R"({"DgUuid":513,"JournalMode":1})"},
      {StopConsistencyCheckCurrentTask(cc_), R"({})"},
      {SetConsistencyCheckSchedule(CCS_HOURLY, 7, cc_), R"({"Mode":2,"BaseEpoch":7})"},
      {SetConsistencyCheckSetting(std::make_shared<ScheduleStore>(), CCS_SPECIFIC_TIME, 9,
                                  CCP_AUTO_FIX, {kDg}, cc_),
       R"({"Setter":{},"Mode":6,"BaseEpoch":9,"Policy":2,"DgUuids":[513]})"},
  };
  for (const Case& c : cases) {
    // Compares the dumped text, so the order of the keys counts. Uuid before Force is not
    // alphabetical; a JSON object that sorts its keys, as the default nlohmann one does, would
    // fail here.
    EXPECT_EQ(c.action->MarshalJSON().dump(), c.json) << c.action->Name();
  }
  // The timeout is written in nanoseconds: 3s becomes 3000000000.
  EXPECT_EQ(CreatePhysicalDrive("nqn.x", true, 512, 3s, pd_)->MarshalJSON().dump(),
            R"({"Device":"nqn.x","DoorbellForward":true,"RestrictedSize":512,)"
            R"("RefreshTimeout":3000000000})");
  EXPECT_EQ(
      CreateDriveGroup({{kPd}, DGM_RAID6, DGIT_FOREGROUND, 65536, kCx, true, dg_})
          ->MarshalJSON()
          .dump(),
      R"({"PdUuids":[257],"Mode":5,"InitType":2,"StripSize":65536,"CxUuid":1025,"Journal":true})");
  EXPECT_EQ(CreateVirtualDrive(kDg, 4096, "S", vd_, dg_)->MarshalJSON().dump(),
            R"({"DgUuid":513,"Size":4096,"Serial":"S"})");
}

// What a notifier announced of tasks and events, in order.
class Order : public notifier::Listener {
 public:
  // Gives out the same queue on each call, the one that Next reads from.
  std::shared_ptr<notifier::ContentChan> ReceiveChan() override { return queue_; }
  // The next `n` announcements, waiting (bounded) for each.
  std::vector<std::string> Next(size_t n) {
    std::vector<std::string> out;
    // One deadline for the whole call: the n announcements share the ten seconds. When they run
    // out, the shorter list is returned and the caller's comparison fails instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n) {
      auto content = queue_->Get({}, deadline);
      if (!content) break;
      // The type decides what the payload holds: EventData for a new event, otherwise a
      // ResourceType. A wrong any_cast throws, so this listener should be registered for these two
      // kinds of announcement only.
      if ((*content)->Type == NT_NEW_EVENT) {
        out.push_back("event " + std::any_cast<EventData>((*content)->Data).Name);
        continue;
      }
      auto type = std::any_cast<ResourceType>((*content)->Data);
      // Changes of other resources, such as drives, are dropped and do not count towards n, so
      // background pulls cannot disturb the expected order.
      if (type == MGR_TASK || type == MGR_EVENT) out.push_back(std::string(String(type)));
    }
    return out;
  }

 private:
  std::shared_ptr<notifier::ContentChan> queue_ = std::make_shared<notifier::ContentChan>(1000);
};

TEST_F(ActionsTest, AQueuedActionRecordsItsEventBeforeItsTaskEnds) {
  auto order = std::make_shared<Order>();
  // Registered before the manager exists, so that the first task's announcement cannot be missed.
  notifier_->Listen(order, {NT_RESOURCE_CHANGED, NT_NEW_EVENT});
  TaskManagerParams params;
  params.Notifier = notifier_.get();
  // The recorder is a member of the fixture, so the shared pointer gets a deleter that does
  // nothing; the default one would delete an object that was not allocated with new.
  params.EventRecorder = std::shared_ptr<EventRecorder>(&recorder_, [](EventRecorder*) {});
  params.AuditLogger =
      log::NewAuditLogger("C:\\Program Files\\Quorvex Management Console\\logs\\tolvamgr_audit.log")
          .logger;
  auto manager = NewTaskManager(std::move(params));
  auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
  // The thread uses the manager through a reference, so it has to be joined before the manager is
  // reset below.
  std::thread run([&, ctx = ctx] { manager->Run(ctx); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Run starts on another thread, so the test waits, for ten seconds at most, until the manager
  // reports that it is running before it adds a task.
  while (!manager->IsRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }

  auto [waiter, err] = AddTask(*manager, StopConsistencyCheckCurrentTask(cc_));
  ASSERT_TRUE(err.ok());
  EXPECT_TRUE(waiter->Result().ok());
  // The first task entry comes from adding the task and the last from its end. Between them lie
  // the new event itself and the change of the event resource, so a listener that reacts to the
  // end of a task finds its event already stored.
  EXPECT_EQ(order->Next(4),
            (std::vector<std::string>{"task", "event task_result.stop_consistency_check.success",
                                      "event", "task"}));
  EXPECT_EQ(NewEvents(), (std::vector<Stored>{{"task_result.stop_consistency_check.success", {}}}));

  auto [deleted, deleteErr] = AddTask(*manager, DeleteVirtualDrive(kVd, true, vd_));
  ASSERT_TRUE(deleteErr.ok());
  EXPECT_TRUE(deleted->Result().ok());
  cancel();
  run.join();
  manager.reset();  // waits for the task threads and so for their end lines
  std::ifstream audit(machine_.machine().drive_c() / "Program Files" /
                      "Quorvex Management Console" / "logs" / "tolvamgr_audit.log");
  std::vector<std::string> lines;
  // Cuts the first 24 characters so that each line begins at its level tag and can be compared as
  // fixed text. substr throws on a shorter line, so an unexpected short or empty line fails the
  // test.
  for (std::string line; std::getline(audit, line);) lines.push_back(line.substr(24));
  // Each task's lines in order; the first task's end line may follow the second's start, as
  // its waiter is answered before the line is written.
  auto linesOf = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      // The space after the name keeps an action whose name merely begins with this one from
      // matching.
      if (line.starts_with("[INFO ] " + name + " ")) out.push_back(line);
    }
    return out;
  };
  // Two tasks with an init and a completed line each. The total is checked apart from the filtered
  // lists, which would not show a stray line of another name.
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      linesOf("StopConsistencyCheckCurrentTask"),
      (std::vector<std::string>{
          R"([INFO ] StopConsistencyCheckCurrentTask {"task_state": "init", "params": {}})",
          R"([INFO ] StopConsistencyCheckCurrentTask {"task_state": "completed", "params": {}})"}));
  EXPECT_EQ(
      linesOf("DeleteVirtualDrive"),
      (std::vector<std::string>{
          R"([INFO ] DeleteVirtualDrive {"task_state": "init", "params": {"Uuid":769,"Force":true,"Usecase":{}}})",
          R"([INFO ] DeleteVirtualDrive {"task_state": "completed", "params": {"Uuid":769,"Force":true,"Usecase":{}}})"}));
}

}  // namespace
}  // namespace tolvamgr::task
