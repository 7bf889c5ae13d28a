// The status check against a fake engine on 127.0.0.1, the real configuration file and the
// real manager database on a simulated machine.
#include "mgr/internal/services/statuscheck/status_check_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "mgr/internal/db/db.h"
#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/event/event_manager.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resource/common_repo.h"
#include "sim/machine/test_machine.h"
#include "tolvaapi_public.pb.h"

namespace tolvamgr::services::statuscheck {
namespace {

using namespace std::chrono_literals;
using quorvex::testing::FakeEngineServer;

constexpr char kDir[] = "C:\\Program Files\\Quorvex Management Console\\conf";
constexpr char kDbPath[] = "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.db";
constexpr char kConfPath[] = "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.conf";
constexpr char kLockPath[] =
    "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.conf.lock";
constexpr char kLogPath[] = "C:\\Program Files\\Quorvex Management Console\\logs\\tolvamgr.log";

// A sub-service that signals each start and runs until its context ends.
class Probe : public ServiceBase {
 public:
  // Stays running until its token ends, so IsRunning shows whether the parent currently lets it
  // run.
  Probe() {
    Init("Probe", [this](const Context& ctx) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++starts_;
      }
      changed_.notify_all();
      ctx.Wait();
    });
  }
  // The predicate tests the count, so a start that came before this call is seen too; false means
  // fewer than n starts within 10 s.
  bool WaitStarts(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return starts_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int starts_ = 0;
};

class StatusCheckTest : public ::testing::Test {
 protected:
  StatusCheckTest() {
    log::New(kLogPath, log::OptNoStderr);
    log::FileLogLvl.SetLevel(log::DebugLevel);
    database_.init();
    conf_ = std::make_shared<mgrconfig::MGRConfig>(kConfPath, kLockPath);
    // Only the database is given: these tests use the event manager just to delete the stored
    // events.
    events_ = std::make_shared<event::EventManager>(database_, nullptr, nullptr, nullptr);
    engine_.Start();
    auto [conn, err] = quorvex::DialEngine(engine_.address(), "");
    EXPECT_FALSE(err);
    client_ = quorvex::NewTolvaAPIClient(conn);
    // The default identity, whose text form is "002A001F".
    ServeIdentity(0x2A, 0x1F);
  }

  // Each service starts with the engine unseen, but shares the fixture's configuration, events and
  // engine, so what one stored is there for the next.
  std::shared_ptr<StatusCheckService> NewService(StatusCheckTimings timings = Fast()) {
    return std::make_shared<StatusCheckService>(
        std::make_shared<RepoChecker<raid::resource::CommonRepo>>(
            raid::resource::CommonRepo(client_)),
        std::make_shared<ConfStore<mgrconfig::MGRConfig>>(conf_),
        std::make_shared<EventsView<event::EventManager>>(events_), timings);
  }
  // The ping limit keeps its default of one second; a test that lets a ping run out shortens it
  // itself.
  static StatusCheckTimings Fast() {
    StatusCheckTimings t;
    t.watcherChkInterval = 10ms;
    t.uuidQueryTimeout = 300ms;
    t.service.guard_tick = 10ms;
    t.service.stop_poll = 1ms;
    return t;
  }

  // The identity travels in the Version reply, so a change made here is noticed by the next cycle
  // that queries it.
  void ServeIdentity(uint64_t low, uint64_t high) {
    tvapi::VersionReply reply;
    reply.set_server_version("1.0");
    reply.set_uuid_low(low);
    reply.set_uuid_high(high);
    engine_.SetReply("Version", reply);
  }
  void AddEvent() {
    db::EventForm form;
    // The counter keeps the ids distinct within a test: 1001, 1002 and so on.
    form.Id = std::to_string(1000 + ++stored_);
    form.Timestamp = "1766100000";
    form.Params = "{}";
    ASSERT_FALSE(db::InsertRow(database_, db::EventsTable, form));
  }
  size_t EventRows() {
    auto [rows, err] =
        db::ListRows<db::EventForm>(database_, db::EventsTable, "", {}, "", 0, db::ASC);
    EXPECT_FALSE(err);
    return rows.size();
  }

  // Declared first, so the simulated machine exists before the database is built on it and
  // outlives the other members.
  sim::TestMachine t_;
  db::DB database_{kDir, kDbPath};
  std::shared_ptr<mgrconfig::MGRConfig> conf_;
  std::shared_ptr<event::EventManager> events_;
  FakeEngineServer engine_;
  std::shared_ptr<quorvex::TolvaAPIClient> client_;
  Context ctx_ = Context::Background();
  int stored_ = 0;
};

TEST(FormatUUIDTest, UpperCaseHexOfEachHalfAtLeastFourDigits) {
  // Padding applies to each half separately, so two zeros give eight digits; a half with more than
  // four digits is neither cut nor padded to sixteen, so 0x0123456789ABCDEF loses its leading
  // zero.
  struct Case {
    uint64_t low, high;
    const char* text;
  } cases[] = {
      {0x2A, 0x1F, "002A001F"},
      {0, 0, "00000000"},
      {0xABCDE, 0x1, "ABCDE0001"},
      {0x0123456789ABCDEF, 0xFEDCBA9876543210, "123456789ABCDEFFEDCBA9876543210"},
      {0xFFFFFFFFFFFFFFFF, 0x8000000000000000, "FFFFFFFFFFFFFFFF8000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatUUID(c.low, c.high), c.text) << c.text;
}

// Each row of the state table, from a check that starts with the engine already seen (L true)
// or not seen (L false).
TEST_F(StatusCheckTest, StateTable) {
  // The last three fields are the expected outcome. When the identity changes while the engine is
  // reachable, liveness is true before and after the check, so stateHandle leaves the permission
  // alone; the reset then clears only the live state. That row therefore ends not live but with
  // sub-services still allowed.
  struct Row {
    const char* name;
    bool liveBefore, answers, newIdentity;
    bool liveAfter, subRunAfter, reset;
  } rows[] = {
      {"unseen, away", false, false, false, false, false, false},
      {"unseen, back with the stored identity", false, true, false, true, true, false},
      {"unseen, back with a new identity", false, true, true, false, false, true},
      {"seen, lost", true, false, false, false, false, false},
      {"seen, still there", true, true, false, true, true, false},
      {"seen, identity changed while reachable", true, true, true, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one engine, so an earlier row's ping error or new identity must not reach
    // this one.
    engine_.ClearAnswers();
    ServeIdentity(0x2A, 0x1F);
    // Matches what the engine serves, so the preparing cycle below is not itself an identity
    // change.
    ASSERT_FALSE(conf_->SetQUORVEXUUID("002A001F"));
    auto service = NewService();
    // One answered cycle takes a fresh service from unseen to seen.
    if (row.liveBefore) {
      service->Cycle(ctx_);
      ASSERT_TRUE(service->IsActive());
      ASSERT_TRUE(service->ShouldSubRun());
    }
    if (!row.answers) engine_.SetError("Ping", grpc::StatusCode::UNAVAILABLE, "engine stopped");
    if (row.newIdentity) ServeIdentity(0x1234, 0x5);
    // Set after the preparing cycle, so that a reset has both a flag and an event to clear, and a
    // row without one can show that they were kept.
    conf_->Setup();
    AddEvent();
    size_t before = EventRows();

    service->Cycle(ctx_);

    EXPECT_EQ(service->IsActive(), row.liveAfter);
    EXPECT_EQ(service->ShouldSubRun(), row.subRunAfter);
    // 0x1234 and 0x5, each padded to four digits, give "12340005".
    EXPECT_EQ(conf_->GetQUORVEXUUID(), row.reset ? "12340005" : "002A001F");
    EXPECT_EQ(EventRows(), row.reset ? 0u : before);
    EXPECT_EQ(conf_->IsSetup(), !row.reset);
    // Rows without a reset leave their event behind; the next row starts from none.
    events_->DeleteAllEvents();
  }
}

// Liveness comes from the ping alone. The failed query never sets isUUIDChanged_, so stateHandle
// sees a plain return of the engine and allows the sub-services.
TEST_F(StatusCheckTest, AFailedIdentityQueryCountsTheEngineAliveWithItsIdentityUnchanged) {
  ASSERT_FALSE(conf_->SetQUORVEXUUID("002A001F"));
  engine_.SetError("Version", grpc::StatusCode::INTERNAL, "no version");
  AddEvent();
  auto service = NewService();
  service->Cycle(ctx_);
  EXPECT_TRUE(service->IsActive());
  EXPECT_TRUE(service->ShouldSubRun());
  EXPECT_EQ(conf_->GetQUORVEXUUID(), "002A001F");
  EXPECT_EQ(EventRows(), 1u);
}

// An engine that answers the ping but never its version holds up neither the callers of
// IsActive nor, past its limit, the check itself.
TEST_F(StatusCheckTest, AStalledVersionHoldsUpNoIsActiveCaller) {
  ASSERT_FALSE(conf_->SetQUORVEXUUID("002A001F"));
  auto service = NewService();
  service->Cycle(ctx_);
  ASSERT_TRUE(service->IsActive());

  engine_.Hold("Version");
  std::thread cycle([&] { service->Cycle(ctx_); });
  // The first cycle made call one. Seeing call two means the second cycle is inside its identity
  // query and holds mu_ when IsActive is asked.
  ASSERT_TRUE(engine_.WaitForCalls("Version", 2));
  auto answer = std::async(std::launch::async, [&] { return service->IsActive(); });
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  // Still the value of the first cycle, as stateHandle has not run again yet.
  EXPECT_TRUE(answer.get());
  cycle.join();  // the identity query gives up at its limit
  // Reaching the 300 ms limit also cancels the call on the engine's side.
  EXPECT_TRUE(engine_.WaitForCancelled("Version", 1));
  // A query that ran out counts as a failed one, so the ping's answer decides.
  EXPECT_TRUE(service->IsActive());
  engine_.Release("Version");
}

// A ping that never answers counts as the engine being away once its limit has passed.
TEST_F(StatusCheckTest, APingWithoutAnswerCountsAsAway) {
  ASSERT_FALSE(conf_->SetQUORVEXUUID("002A001F"));
  auto timings = Fast();
  // Keeps the unanswered ping below from taking the default second.
  timings.watcherHeartbeatTimeout = 200ms;
  auto service = NewService(timings);
  service->Cycle(ctx_);
  ASSERT_TRUE(service->IsActive());
  engine_.Hold("Ping");
  // Receive comes back empty after 200 ms, so liveness falls from true to false and the permission
  // is withdrawn.
  service->Cycle(ctx_);
  EXPECT_FALSE(service->IsActive());
  EXPECT_FALSE(service->ShouldSubRun());
  engine_.Release("Ping");
}

// The run loop over a fresh configuration file: the first contact is an identity change; the
// engine-bound services start one cycle later, the set-up flag is set the cycle after, and a
// stopped engine stops the services again.
TEST_F(StatusCheckTest, FirstContactOfAFreshConfigurationResetsThenStartsTheServices) {
  std::string generated = conf_->GetQUORVEXUUID();
  // An identity from formatUUID has at most 32 digits, so this 36-character text cannot equal one
  // and the first answer must count as a change.
  ASSERT_EQ(generated.size(), 36u);
  // Gives the first contact's reset a flag and an event to clear.
  conf_->Setup();
  AddEvent();
  auto service = NewService();
  auto probe = std::make_shared<Probe>();
  service->Register(probe);
  EXPECT_FALSE(service->IsActive());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { service->Run(ctx); });
  // A start takes two cycles: the first stores the identity, resets and leaves the service not
  // live; the second finds the identity matching and allows the probe. The reset is therefore
  // complete once this returns.
  ASSERT_TRUE(probe->WaitStarts(1));
  EXPECT_EQ(conf_->GetQUORVEXUUID(), "002A001F");
  EXPECT_EQ(EventRows(), 0u);
  EXPECT_TRUE(service->IsActive());
  // The set-up flag comes back in the cycle after the services were allowed.
  int pings = engine_.Calls("Ping");
  // One more ping would show only that the next cycle had begun; the second shows that the cycle
  // before it, with its setupCheck, has finished.
  ASSERT_TRUE(engine_.WaitForCalls("Ping", pings + 2));
  EXPECT_TRUE(conf_->IsSetup());

  engine_.SetError("Ping", grpc::StatusCode::UNAVAILABLE, "engine stopped");
  // Liveness is cleared before the probe is told to stop, so both are awaited; each pass waits for
  // another ping and so keeps pace with the check.
  while (probe->IsRunning() || service->IsActive()) {
    int seen = engine_.Calls("Ping");
    ASSERT_TRUE(engine_.WaitForCalls("Ping", seen + 1));
  }
  cancel();
  // Run must have returned before IsRunning is read.
  run.join();
  EXPECT_FALSE(service->IsRunning());
}

}  // namespace
}  // namespace tolvamgr::services::statuscheck
