// The consistency-check service with the real orchestrator over a fake engine on 127.0.0.1,
// the real task manager, event manager, manager database and configuration file on a
// simulated machine.
#include "mgr/internal/services/consistencycheck/consistency_check_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/event/event_manager.h"
#include "mgr/internal/log/audit_logger.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resources_orchestrator.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/testing/audit_lines.h"
#include "mgr/internal/testing/manager_files.h"
#include "mgr/internal/testing/queue_listener.h"
#include "mgr/internal/usecases/orchestrator_view.h"
#include "tolvaapi_async.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolvamgr::services::consistencycheck {
namespace {

using namespace std::chrono_literals;

using ::tolvamgr::testing::kAuditPath;
constexpr uint64_t kNow = 1766100000;
constexpr uint64_t kGroupA = 0x1001;  // id 0
constexpr uint64_t kGroupB = 0x1002;  // id 1, excluded

// The clock of the schedule check; each reading is a signal that a check looked at the time.
class TestClock {
 public:
  uint64_t Read() {
    std::lock_guard<std::mutex> lock(mu_);
    ++reads_;
    changed_.notify_all();
    return now_;
  }
  void Advance(uint64_t seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += seconds;
  }
  // Waits until the clock has been read `n` more times.
  bool WaitReads(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    int target = reads_ + n;
    return changed_.wait_for(lock, 10s, [&] { return reads_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t now_ = kNow;
  int reads_ = 0;
};

// A thread running a service until the test stops it.
class Running {
 public:
  explicit Running(std::shared_ptr<Service> service) : service_(std::move(service)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { service_->Run(ctx); });
  }
  ~Running() { Stop(); }
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<Service> service_;
  CancelFunc cancel_;
  std::thread thread_;
};

// The task manager's event recorder is the event manager, as at start-up.
class ToEventManager : public task::EventRecorder {
 public:
  explicit ToEventManager(std::shared_ptr<event::EventManager> events)
      : events_(std::move(events)) {}
  void LogEvent(uint64_t code, const task::EventParams& params) override {
    events_->LogEvent(code, params);
    std::lock_guard<std::mutex> lock(mu_);
    ++logged_;
    changed_.notify_all();
  }
  bool WaitLogged(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return logged_ >= n; });
  }

 private:
  std::shared_ptr<event::EventManager> events_;
  std::mutex mu_;
  std::condition_variable changed_;
  int logged_ = 0;
};

tvapi::ManagedResourcesInfo TwoGroupsOneExcluded(tvapi::CCScheduleMode mode, int64_t epoch) {
  tvapi::ManagedResourcesInfo info;
  for (auto [uuid, id] : {std::pair{kGroupA, 0}, std::pair{kGroupB, 1}}) {
    auto* dg = info.add_dgs();
    dg->set_uuid(uuid);
    dg->set_dg_id(id);
    dg->set_mode(tvapi::DGM_RAID5);
    dg->set_state(tvapi::DGS_OPTIMAL);
  }
  auto* setting = info.mutable_cc_info()->mutable_setting();
  setting->set_schedule_mode(mode);
  setting->set_schedule_base_epoch(epoch);
  setting->set_cc_policy(tvapi::CCP_AUTO_FIX);
  setting->add_excluded_dg_ids(1);
  setting->add_excluded_dg_uuids(kGroupB);
  return info;
}

class CCServiceTest : public tolvamgr::testing::ManagerFilesTest {
 protected:
  CCServiceTest() {
    auto conn = DialFakeEngine();
    engine_.SetReply("ManagedResources", TwoGroupsOneExcluded(tvapi::CCS_OFF, 0));
    orch_ = std::make_shared<raid::ResourcesOrchestrator>(
        quorvex::NewTolvaAPIClient(conn), quorvex::NewTolvaAsyncAPIClient(conn), *notifier_,
        std::vector<raid::Option>{raid::WithMaxTimeout(2s), raid::WithStreamRetryStep(10ms)});
    orchRun_ = std::make_unique<Running>(orch_);
    EXPECT_TRUE(engine_.WaitForCalls("ManagedResources", 1));
    EXPECT_TRUE(engine_.WaitForStreams(1));
    notifier_->Listen(changeListener_, {common::NT_RESOURCE_CHANGED});

    event::EventManagerOptions eventOptions;
    eventOptions.notifier = notifier_.get();
    eventOptions.now_seconds = [] { return kNow; };
    events_ =
        std::make_shared<event::EventManager>(database_, nullptr, nullptr, nullptr, eventOptions);
    auto [stopped, cancel] = Context::WithCancel(Context::Background());
    cancel();
    events_->Run(stopped);  // adds the manager's event types

    task::TaskManagerParams params;
    params.Notifier = notifier_.get();
    params.EventRecorder = recorder_ = std::make_shared<ToEventManager>(events_);
    params.AuditLogger = log::NewAuditLogger(kAuditPath).logger;
    tasks_ = task::NewTaskManager(std::move(params));
    tasks_->SetTimings({10ms, 1ms, 10s});
  }
  ~CCServiceTest() override {
    ccRun_.reset();
    taskRun_.reset();
    orchRun_.reset();
  }

  std::shared_ptr<ConsistencyCheckService> NewService() {
    CCServiceOptions options;
    options.interval = 5ms;
    options.now_seconds = [this] { return clock_.Read(); };
    auto service = std::make_shared<ConsistencyCheckService>(
        std::make_shared<TaskManagerOver<task::TaskManager>>(tasks_),
        std::make_shared<ConfigOver<mgrconfig::MGRConfig>>(conf_),
        std::make_shared<EventsOver<event::EventManager>>(events_),
        std::make_shared<NotifierOver>(*notifier_), usecases::NewResourceOrchestrator(orch_),
        options);
    return service;
  }
  void StoreSpecificTime(uint64_t epoch) {
    common::ConsistencyCheckInfo info = conf_->GetCCInfo();
    info.Setting.ScheduleMode = common::CCS_SPECIFIC_TIME;
    info.Setting.BaseEpoch = epoch;
    info.Setting.Policy = common::CCP_AUTO_FIX;
    info.Setting.Executed = false;
    conf_->UpdateCCInfo(info);
  }
  // Serves a new snapshot and waits until the consistency-check store has taken it.
  void ServeSnapshot(const tvapi::ManagedResourcesInfo& info) {
    while (changes_->TryGet()) {
    }
    engine_.SetReply("ManagedResources", info);
    engine_.PushTypes({8});
    for (;;) {
      auto item = changes_->Get({}, std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(item.has_value());
      const auto* type = std::any_cast<common::ResourceType>(&(*item)->Data);
      if (type && *type == common::TOLVA_CC) return;
    }
  }
  std::vector<std::string> AuditLines() { return ::tolvamgr::testing::AuditLines(t_); }
  void StoreEvent(uint64_t id, const std::string& name, std::map<std::string, std::string> params) {
    db::EventForm form;
    form.Id = std::to_string(id);
    form.Timestamp = std::to_string(kNow);
    form.Name = name;
    form.Params = nlohmann::json(params).dump();
    ASSERT_FALSE(db::InsertRow(database_, db::EventsTable, form));
  }

  std::unique_ptr<notifier::Notifier> notifier_ = notifier::NewNotifier();
  std::shared_ptr<raid::ResourcesOrchestrator> orch_;
  std::shared_ptr<event::EventManager> events_;
  std::shared_ptr<notifier::ContentChan> changes_ = std::make_shared<notifier::ContentChan>(100);
  std::shared_ptr<::tolvamgr::testing::QueueListener> changeListener_ =
      std::make_shared<::tolvamgr::testing::QueueListener>(changes_);
  std::shared_ptr<ToEventManager> recorder_;
  std::shared_ptr<task::TaskManager> tasks_;
  TestClock clock_;
  std::unique_ptr<Running> orchRun_, taskRun_, ccRun_;
};

// A specific-time check two seconds ahead over two groups, one excluded: nothing before its
// second, then one manual check of the other group as a queued task with its audit lines and
// event, Executed stored, and nothing more.
TEST_F(CCServiceTest, SpecificTimeCheckStartsOnceAtItsSecond) {
  StoreSpecificTime(kNow + 2);
  taskRun_ = std::make_unique<Running>(tasks_);
  auto service = NewService();
  ccRun_ = std::make_unique<Running>(service);

  ASSERT_TRUE(clock_.WaitReads(3));
  clock_.Advance(1);
  ASSERT_TRUE(clock_.WaitReads(3));
  EXPECT_EQ(engine_.Calls("CCStartManualTask"), 0);
  clock_.Advance(1);
  ASSERT_TRUE(engine_.WaitForCalls("CCStartManualTask", 1));
  auto requests = engine_.RequestsAs<tvapi::CCStartManualTaskRequest>("CCStartManualTask");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(requests[0].dg_ids().begin(), requests[0].dg_ids().end()),
            std::vector<uint32_t>{0});
  EXPECT_EQ(requests[0].policy(), tvapi::CCP_AUTO_FIX);

  // The stored mode 6 stays while the engine's own schedule is off.
  ccRun_.reset();
  common::ConsistencyCheckInfo info = conf_->GetCCInfo();
  EXPECT_TRUE(info.Setting.Executed);
  EXPECT_EQ(info.Setting.ScheduleMode, common::CCS_SPECIFIC_TIME);
  EXPECT_EQ(info.Setting.BaseEpoch, kNow + 2);
  clock_.Advance(10);
  service->doScheduleCheck();
  service->doTaskCheck();
  service->doScheduleCheck();
  ASSERT_TRUE(recorder_->WaitLogged(1));
  service.reset();
  taskRun_.reset();
  tasks_.reset();  // joins the task's thread, which writes the last audit line
  EXPECT_EQ(engine_.Calls("CCStartManualTask"), 1);

  std::vector<std::string> audit = AuditLines();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_NE(audit[0].find("StartConsistencyCheckManualTask"), std::string::npos);
  EXPECT_NE(audit[0].find("\"init\""), std::string::npos) << audit[0];
  EXPECT_NE(audit[1].find("\"completed\""), std::string::npos) << audit[1];
  auto [events, err] = events_->GetEvents();
  ASSERT_FALSE(err);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "task_result.start_consistency_check.success");
  EXPECT_EQ(conf_->GetCCInfo().Setting.ScheduleMode, common::CCS_SPECIFIC_TIME);
}

// A due check that the task manager refuses (it is not running) stays due and goes out once
// the task manager runs.
TEST_F(CCServiceTest, ARefusedSubmissionIsRetriedAtTheNextTick) {
  StoreSpecificTime(kNow - 5);
  auto service = NewService();
  service->doScheduleCheck();
  EXPECT_FALSE(conf_->GetCCInfo().Setting.Executed);

  taskRun_ = std::make_unique<Running>(tasks_);
  ccRun_ = std::make_unique<Running>(service);
  ASSERT_TRUE(engine_.WaitForCalls("CCStartManualTask", 1));
  ccRun_.reset();
  EXPECT_TRUE(conf_->GetCCInfo().Setting.Executed);
}

TEST_F(CCServiceTest, TaskCheckFollowsTheEngineExceptItsOwnSpecificTime) {
  StoreSpecificTime(kNow + 100);
  auto service = NewService();
  service->doTaskCheck();
  auto info = conf_->GetCCInfo();
  EXPECT_EQ(info.Setting.ScheduleMode, common::CCS_SPECIFIC_TIME);
  EXPECT_EQ(info.Setting.BaseEpoch, kNow + 100);
  auto setting = service->GetSetting();
  EXPECT_EQ(setting.BaseEpoch, kNow + 100);
  ASSERT_EQ(setting.ExcludedDgInfo.size(), 1u);
  EXPECT_EQ(setting.ExcludedDgInfo[0].Id, 1u);
  EXPECT_EQ(setting.ExcludedDgInfo[0].Uuid, kGroupB);

  // A pending specific-time check is every included group's next start.
  auto snapshot = TwoGroupsOneExcluded(tvapi::CCS_OFF, 0);
  auto& task = (*snapshot.mutable_cc_info()->mutable_cur_tasks())[0];
  task.set_ctlr_id(0);
  task.set_policy(tvapi::CCP_STOP_ON_ERROR);
  for (auto [uuid, id] : {std::pair{kGroupA, 0u}, std::pair{kGroupB, 1u}}) {
    auto* sub = task.add_sub_tasks();
    sub->set_dg_id(id);
    sub->set_dg_uuid(uuid);
    sub->set_started_epoch(kNow - 50);
    sub->set_end_epoch(kNow - 10);
    sub->set_nr_cc_errors(2);
  }
  ServeSnapshot(snapshot);
  service->doTaskCheck();
  EXPECT_EQ(conf_->GetCCInfo().Tasks.size(), 2u);
  std::map<uint64_t, uint64_t> next;
  for (const auto& record : service->GetTasks()) next[record.DgUuid] = record.NextScheduleEpoch;
  EXPECT_EQ(next, (std::map<uint64_t, uint64_t>{{kGroupA, kNow + 100}, {kGroupB, 0}}));

  // The engine's own schedule replaces it, with the engine's epoch.
  ServeSnapshot(TwoGroupsOneExcluded(tvapi::CCS_DAILY, kNow + 3600));
  service->doTaskCheck();
  info = conf_->GetCCInfo();
  EXPECT_EQ(info.Setting.ScheduleMode, common::CCS_DAILY);
  EXPECT_EQ(info.Setting.BaseEpoch, kNow + 3600);
  EXPECT_EQ(info.Setting.Policy, common::CCP_AUTO_FIX);
  EXPECT_EQ(service->GetSetting().BaseEpoch, kNow + 3600);
}

// Thirty new reports keep the 20 newest and none of the old; an event already reported, or one
// for an unknown group, gives nothing.
TEST_F(CCServiceTest, EventCheckKeepsTheTwentyNewestReports) {
  auto service = NewService();
  StoreEvent(100, "dg.cc_completed_manual", {{"dg_id", "0"}});
  StoreEvent(101, "dg.cc_completed_manual", {{"dg_id", "7"}});
  StoreEvent(102, "pd.state_failed", {{"dg_id", "0"}});
  service->doEventCheck();
  auto info = conf_->GetCCInfo();
  ASSERT_EQ(info.Reports.size(), 1u);
  EXPECT_EQ(info.Reports[0].EventId, 100u);
  EXPECT_EQ(info.Reports[0].Type, common::CCST_CONSISTENT);
  EXPECT_EQ(info.Reports[0].DgMode, common::DGM_RAID5);
  EXPECT_EQ(info.LasySyncEventId, 101u);
  service->doEventCheck();
  EXPECT_EQ(conf_->GetCCInfo().Reports.size(), 1u);

  // Three events of ten blocks each.
  std::string blocks = "[0,1,2,3,4,5,6,7,8,9]";
  for (uint64_t id : {110, 111, 112})
    StoreEvent(id, "dg.cc_inconsist_found", {{"dg_id", "0"}, {"dg_inters", blocks}});
  service->doEventCheck();
  info = conf_->GetCCInfo();
  ASSERT_EQ(info.Reports.size(), 20u);
  EXPECT_EQ(info.Reports.front().EventId, 112u);
  EXPECT_EQ(info.Reports.front().BlockAddr, "9");
  EXPECT_EQ(info.Reports.back().EventId, 111u);
  EXPECT_EQ(info.Reports.back().BlockAddr, "0");
  EXPECT_TRUE(info.Reports.front().Name.empty());  // names are not stored
  EXPECT_EQ(info.LasySyncEventId, 112u);
}

// While stopped the service presents no queue; a run's queue holds at most five deliveries.
// Announcements reach the checks through the notifier: a stored-events change runs the event
// check, whose new reports are announced in turn.
TEST_F(CCServiceTest, AnnouncedEventsBecomeReports) {
  auto service = NewService();
  notifier_->Listen(service, {common::NT_RESOURCE_CHANGED});
  StoreSpecificTime(kNow + 100);  // each tick then reads the clock
  ccRun_ = std::make_unique<Running>(service);
  ASSERT_TRUE(clock_.WaitReads(1));
  while (changes_->TryGet()) {
  }
  StoreEvent(120, "dg.cc_aborted_cx_migration", {{"dg_id", "0"}, {"cx_old", "0"}, {"cx_new", "1"}});
  notifier_->NotifyResourceChanged(common::MGR_EVENT);
  for (;;) {
    auto item = changes_->Get({}, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(item.has_value());
    const auto* type = std::any_cast<common::ResourceType>(&(*item)->Data);
    if (type && *type == common::MGR_CC_REPORT) break;
  }
  auto [reports, err] = service->GetReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Params,
            (std::map<std::string, std::string>{{"origin_cx", "CX-0"}, {"new_cx", "CX-1"}}));
  ccRun_.reset();
}

TEST_F(CCServiceTest, QueueOnlyWhileRunning) {
  StoreSpecificTime(kNow + 100);  // each tick then reads the clock
  auto service = NewService();
  EXPECT_EQ(service->ReceiveChan(), nullptr);
  ccRun_ = std::make_unique<Running>(service);
  ASSERT_TRUE(clock_.WaitReads(1));
  std::shared_ptr<notifier::ContentChan> queue = service->ReceiveChan();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->Capacity(), 5u);
  ccRun_.reset();
  EXPECT_EQ(service->ReceiveChan(), nullptr);
  EXPECT_TRUE(queue->Closed());
  EXPECT_EQ(queue->Len(), 0u);
}

}  // namespace
}  // namespace tolvamgr::services::consistencycheck
