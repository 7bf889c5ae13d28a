/*
 * Drives a whole orchestrator against a fake engine server over a gRPC channel and checks what
 * shows outside: the server's call counts, announcements, store contents, waiter results and the
 * log. Start runs the orchestrator on its own thread and Stop cancels and joins it; the log is
 * read last, after Stop. Call counts include the start-up pull, so the first pass of a test is
 * snapshot call 2. Instead of sleeping, the tests hold replies on the server or block and record
 * in the orchestrator's pause hooks to bring about a given order of events.
 */
#include "mgr/internal/raid/resources_orchestrator.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/errors.h"
#include "mgr/internal/raid/resource/errors.h"
#include "mgr/internal/testing/announcements.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::raid {
namespace {

using namespace std::chrono_literals;
using namespace tolvamgr::common;
using quorvex::testing::FakeEngineServer;
using resource::IsError;

// Caps the waits for waiters and hooks. It is far above the pauses the tests really sit through,
// so it runs out only when something hangs.
constexpr auto kPatience = 10s;
const char kSnapshot[] = "ManagedResources";
const char kStatus[] = "ServiceStatus";

// The group's uuid and id are fixed, so two replies differ in its state alone.
tvapi::ManagedResourcesInfo OneGroup(uint32_t state) {
  tvapi::ManagedResourcesInfo info;
  auto* dg = info.add_dgs();
  dg->set_uuid(0x1001);
  dg->set_dg_id(0);
  dg->set_state(static_cast<tvapi::DriveGroupState>(state));
  return info;
}

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::New("C:\\mgr.log", log::OptNoStderr);
    // Some of the lines the tests look for are written at debug level.
    log::FileLogLvl.SetLevel(log::DebugLevel);
    server_.Start();
    auto [channel, err] = quorvex::DialEngine(server_.address(), "");
    ASSERT_TRUE(err.ok()) << err.Message();
    channel_ = channel;
  }
  void TearDown() override {
    // The orchestrator stops before the server it calls. After a test's own Stop this call finds
    // no token and no thread and does nothing.
    Stop();
    server_.Stop();
    // The level is global and would carry over into later tests.
    log::FileLogLvl.SetLevel(log::InfoLevel);
  }

  void Make(std::vector<Option> options = {}) {
    // The defaults go in front, so a test's own option is applied later and wins:
    // WithMaxTimeout(100ms) replaces the 2 s.
    options.insert(options.begin(), {WithMaxTimeout(2s), WithStreamRetryStep(10ms)});
    orch_ = std::make_shared<ResourcesOrchestrator>(quorvex::NewTolvaAPIClient(channel_),
                                                    quorvex::NewTolvaAsyncAPIClient(channel_),
                                                    news_.Notifier(), options);
  }
  // Runs the orchestrator; returns once its start-up pull has been answered and its change
  // stream is open.
  void Start(int snapshotsBefore = 0) {
    // snapshotsBefore is the number of snapshot calls counted so far, as the server's count goes
    // on over a restart: Start(2) waits for call 3. An existing orch_ is run again and brings its
    // pending types along.
    if (!orch_) Make();
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    cancel_ = cancel;
    // A structured binding cannot be captured by its plain name before C++20, hence the copy into
    // a capture of the same name.
    runner_ = std::thread([this, ctx = ctx] { orch_->Run(ctx); });
    ASSERT_TRUE(server_.WaitForCalls(kSnapshot, snapshotsBefore + 1));
    ASSERT_TRUE(server_.WaitForStreams(1));
  }
  void Stop() {
    if (cancel_) cancel_();
    // Joining waits for dispose as well, so after Stop the stores are empty and what the hooks
    // wrote can be read without a lock.
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
  }
  std::string LogText() {
    log::Free();
    std::ifstream in(machine_.folder() / "drive_c" / "mgr.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // True means that the waiter ended, be it by success, failure or cancellation; Result tells
  // which.
  static bool Completes(const std::shared_ptr<ResultWaiter>& waiter) {
    return waiter->Done()->WaitFor(kPatience);
  }

  // Members are destroyed in reverse order: the orchestrator goes before the notifier and the
  // server it uses, and the machine with the log file goes last.
  sim::TestMachine machine_;
  FakeEngineServer server_;
  std::shared_ptr<grpc::Channel> channel_;
  ::tolvamgr::testing::Announcements news_;
  std::shared_ptr<ResourcesOrchestrator> orch_;
  services::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(OrchestratorTest, StartUpPullFillsControllersTargetsAndTasksUnderTheirControllerIds) {
  tvapi::ManagedResourcesInfo info;
  // Gives ids 1 and 2 with uuids 0x301 and 0x302.
  for (int id : {1, 2}) {
    auto* cx = info.add_cxs();
    cx->set_uuid(0x300 + id);
    cx->set_id(id);
  }
  auto* et = info.add_ets();
  et->set_uuid(0x400);
  et->set_et_id(3);
  et->set_interface("eth0");
  auto* rt = info.add_rts();
  rt->set_uuid(0x500);
  (*rt->mutable_nqn_ns_wwids())["nqn.b"].add_wwids("w2");
  (*rt->mutable_nqn_ns_wwids())["nqn.a"].add_wwids("w1");
  // Message keys 5 and 7; the tasks' own controller ids decide.
  for (auto [key, ctlr] : {std::pair{5u, 1}, std::pair{7u, 2}}) {
    auto& task = (*info.mutable_cc_info()->mutable_cur_tasks())[key];
    task.set_ctlr_id(ctlr);
    task.set_ctlr_uuid(0x300 + ctlr);
  }
  server_.SetReply(kSnapshot, info);
  Start();

  // Update order et, rt, cx; the consistency-check store announces its change before the
  // orchestrator does.
  EXPECT_EQ(news_.Next(5), (std::vector<std::string>{"et", "rt", "cx", "cc", "cc"}));
  EXPECT_EQ(orch_->GetCxStore()->FindById(2).value->Uuid, 0x302u);
  EXPECT_EQ(orch_->GetEtStore()->FindById(3).value->Iface, "eth0");
  auto target = orch_->GetRtStore()->Find(0x500).value;
  ASSERT_EQ(target->NqnNsWwids.size(), 2u);
  // nqn.b went into the message first, yet the stored list is expected in name order.
  EXPECT_EQ(target->NqnNsWwids[0].Nqn, "nqn.a");

  auto cc = orch_->GetCcStore()->Get();
  ASSERT_TRUE(cc->CurIdTasks && cc->CurUuidTasks);
  ASSERT_EQ(cc->CurIdTasks->size(), 2u);
  for (uint32_t id : {1u, 2u}) {
    EXPECT_EQ(cc->CurIdTasks->at(id)->CxId, static_cast<int32_t>(id));
    // Both indexes must lead to the same entry: id 2 and uuid 0x302 for the second controller.
    EXPECT_EQ(cc->CurIdTasks->at(id), cc->CurUuidTasks->at(0x300 + id));
  }
  EXPECT_TRUE(orch_->GetPdStore()->List().empty());
}

TEST_F(OrchestratorTest, AStreamMessageRefreshesAndOnlyTheChangedKindIsAnnounced) {
  server_.SetReply(kSnapshot, OneGroup(tvapi::DGS_OPTIMAL));
  Start();
  // Takes the start-up announcements off the list, so that the next one read belongs to the pushed
  // message.
  EXPECT_EQ(news_.Next(3), (std::vector<std::string>{"dg", "cc", "cc"}));

  server_.SetReply(kSnapshot, OneGroup(tvapi::DGS_DEGRADED));
  // Four kinds in one message make one request and so one snapshot pull, call 2 after the start-up
  // one. TOLVA_SERVICE is not among them, so the status is not pulled.
  server_.PushTypes({tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC});
  EXPECT_EQ(news_.Next(1), (std::vector<std::string>{"dg"}));
  EXPECT_EQ(orch_->GetDgStore()->FindById(0).value->State, DGS_DEGRADED);
  EXPECT_EQ(server_.Calls(kSnapshot), 2);
  EXPECT_EQ(server_.Calls(kStatus), 0);
}

TEST_F(OrchestratorTest, RequestsDuringAPassWaitForTheNextPassWhichServesThemAll) {
  Start();
  server_.Hold(kSnapshot);
  ASSERT_TRUE(orch_->NotifyRefresh({TOLVA_DG}).ok());
  ASSERT_TRUE(server_.WaitForCalls(kSnapshot, 2));  // pass A is under way

  std::vector<std::shared_ptr<ResultWaiter>> waiters;
  // Pass A copied its waiter list before these three registered, so its answer cannot complete
  // them. Their types merge in the pending set and lead to one pass B.
  for (int i = 0; i < 3; ++i) waiters.push_back(orch_->NotifyAndWaitRefresh({TOLVA_DG}).value);
  // Pass A answers a snapshot taken before the requests; pass B one taken after them.
  server_.QueueReply(kSnapshot, OneGroup(tvapi::DGS_INIT));
  server_.QueueReply(kSnapshot, OneGroup(tvapi::DGS_OPTIMAL));
  server_.Release(kSnapshot);

  for (const auto& waiter : waiters) {
    ASSERT_TRUE(Completes(waiter));
    EXPECT_TRUE(waiter->Result().ok());
    // Completed by pass B: the store already holds the later snapshot.
    EXPECT_EQ(orch_->GetDgStore()->FindById(0).value->State, DGS_OPTIMAL);
  }
  EXPECT_EQ(server_.Calls(kSnapshot), 3);  // start-up, A, and one B for all three
}

TEST_F(OrchestratorTest,
       ARefusingEngineFailsADefaultWaiterAtTheFourthPullAndATimeoutOneAtItsDeadline) {
  Start();
  server_.SetError(kSnapshot, grpc::StatusCode::INTERNAL, "refused");
  // The pulls start about 0, 100, 300 and 700 ms after the request, following the pauses of 100,
  // 200 and 400 ms; the fourth failure ends the waiter.
  auto waiter = orch_->NotifyAndWaitRefresh({TOLVA_DG}).value;
  ASSERT_TRUE(Completes(waiter));
  EXPECT_TRUE(IsError(waiter->Result(), ErrExceedRetryLimit));
  // At least, not exactly: the type is re-queued after each refusal whether or not a waiter is
  // left, so a further pull may have been counted.
  EXPECT_GE(server_.Calls(kSnapshot), 1 + 4);

  // By now the pause has grown to 800 ms, longer than this timeout, so the deadline ends the
  // waiter and not a count of failures. The error is the same.
  auto timed = orch_->NotifyAndWaitRefreshWithTimeout(300ms, {TOLVA_DG}).value;
  ASSERT_TRUE(Completes(timed));
  EXPECT_TRUE(IsError(timed->Result(), ErrExceedRetryLimit));

  // Once the engine answers again the pending types are pulled and a new waiter succeeds.
  server_.SetReply(kSnapshot, OneGroup(tvapi::DGS_OPTIMAL));
  auto later = orch_->NotifyAndWaitRefresh({TOLVA_DG}).value;
  ASSERT_TRUE(Completes(later));
  EXPECT_TRUE(later->Result().ok());
}

// While the engine refuses, each further pull waits twice as long as the one before, up to the
// cap; a pull that works lets the next follow at once, and each streak warns once.
TEST_F(OrchestratorTest, ARefusingEngineIsPulledAgainAfterGrowingPauses) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::chrono::milliseconds> pauses;
  size_t answerAt = 8;  // the pause after which the engine answers again
  // The hook records the pause and returns at once. Waiting for real would take 16.3 s for the
  // eight pauses, more than kPatience.
  Make({WithRetryPause([&](const services::Context&, std::chrono::steady_clock::duration d) {
    std::lock_guard<std::mutex> lock(mu);
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    // Switching the reply inside the hook places it between the eighth refusal and the ninth pull,
    // so no extra refusal can slip in.
    if (pauses.size() == answerAt) server_.SetReply(kSnapshot, OneGroup(tvapi::DGS_OPTIMAL));
    changed.notify_all();
    return false;
  })});
  Start();
  auto pausesAre = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, kPatience, [&] { return pauses.size() >= n; });
  };

  server_.SetError(kSnapshot, grpc::StatusCode::RESOURCE_EXHAUSTED, "refused");
  auto first = orch_->NotifyAndWaitRefresh({TOLVA_DG}).value;
  ASSERT_TRUE(pausesAre(8));
  // The start-up pull, eight refused ones and the ninth that works.
  ASSERT_TRUE(server_.WaitForCalls(kSnapshot, 1 + 9));
  const std::vector<std::chrono::milliseconds> grown = {100ms,  200ms,  400ms,  800ms,
                                                        1600ms, 3200ms, 5000ms, 5000ms};
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(pauses, grown);
    // pauses keeps its entries, so the first pause of the second streak is number 9.
    answerAt = 9;
  }
  // The pull after a success follows at once; the next refusal starts the pauses anew.
  auto served = orch_->NotifyAndWaitRefresh({TOLVA_DG}).value;
  ASSERT_TRUE(Completes(served));
  EXPECT_TRUE(served->Result().ok());
  server_.SetError(kSnapshot, grpc::StatusCode::RESOURCE_EXHAUSTED, "refused");
  auto again = orch_->NotifyAndWaitRefresh({TOLVA_DG}).value;
  ASSERT_TRUE(pausesAre(9));
  ASSERT_TRUE(Completes(again));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(pauses.size(), 9u);
    EXPECT_EQ(pauses.back(), 100ms);
  }
  Stop();
  std::string log = LogText();
  size_t warnings = 0;
  for (size_t at = log.find("[WARN ]"); at != std::string::npos; at = log.find("[WARN ]", at + 1)) {
    ++warnings;
  }
  // Nine refusals in two streaks, eight and one, give two warnings. The start-up pull worked and
  // adds none.
  EXPECT_EQ(warnings, 2u) << log;
  EXPECT_NE(log.find("the engine refused a resource pull, retrying with pauses"),
            std::string::npos);
}

TEST_F(OrchestratorTest, APullThatOutlivesItsDeadlineIsAFailedPull) {
  Make({WithMaxTimeout(100ms)});
  Start();
  // Held only after Start: the start-up pull has no deadline of its own, and the stream is not
  // opened until it returns.
  server_.Hold(kSnapshot);
  auto waiter = orch_->NotifyAndWaitRefresh({TOLVA_DG}).value;
  ASSERT_TRUE(Completes(waiter));
  EXPECT_TRUE(IsError(waiter->Result(), ErrExceedRetryLimit));
  EXPECT_TRUE(server_.WaitForCancelled(kSnapshot, 4));  // each pull gave up at its deadline
  server_.Release(kSnapshot);
}

TEST_F(OrchestratorTest, AFailedPullRequeuesItsTypesAndOnlyThose) {
  Start();
  // The status fails once: only the status is pulled again.
  server_.QueueError(kStatus, grpc::StatusCode::UNAVAILABLE, "");
  auto both = orch_->NotifyAndWaitRefresh({TOLVA_DG, TOLVA_SERVICE}).value;
  ASSERT_TRUE(Completes(both));
  EXPECT_TRUE(both->Result().ok());
  // One failed and one repeated status pull; the start-up pull asks for the snapshot alone, which
  // therefore stands at 2 with this pass.
  EXPECT_EQ(server_.Calls(kStatus), 2);
  EXPECT_EQ(server_.Calls(kSnapshot), 2);

  // The snapshot fails once: every type of the pass is pulled again, the status too.
  server_.QueueError(kSnapshot, grpc::StatusCode::UNAVAILABLE, "");
  auto again = orch_->NotifyAndWaitRefresh({TOLVA_DG, TOLVA_SERVICE}).value;
  ASSERT_TRUE(Completes(again));
  EXPECT_TRUE(again->Result().ok());
  // Calls 3, the failed one, and 4, its repeat. The status was answered in the first of these
  // passes and is still pulled again with it.
  EXPECT_EQ(server_.Calls(kSnapshot), 4);
  // The waiter may complete before the repeated status pull is answered.
  EXPECT_TRUE(server_.WaitForCalls(kStatus, 4));

  // Device kinds start no pull and are dropped with the pass.
  ASSERT_TRUE(orch_->NotifyRefresh({TOLVA_ND, TOLVA_SD}).ok());
  auto status = orch_->NotifyAndWaitRefresh({TOLVA_SERVICE}).value;
  ASSERT_TRUE(Completes(status));
  // Whether the two requests share a pass or get one each, the snapshot count stays at 4 and the
  // status count grows by one.
  EXPECT_EQ(server_.Calls(kSnapshot), 4);
  EXPECT_EQ(server_.Calls(kStatus), 5);
}

TEST_F(OrchestratorTest, StoppingCancelsPendingWaitersEmptiesTheStoresAndRefusesRequests) {
  server_.SetReply(kSnapshot, OneGroup(tvapi::DGS_OPTIMAL));
  Start();
  // No wait is needed: the stream opens after the start-up pull has updated the stores, and Start
  // returns once it is open.
  ASSERT_EQ(orch_->GetDgStore()->List().size(), 1u);
  server_.Hold(kSnapshot);
  auto pending = orch_->NotifyAndWaitRefresh({TOLVA_DG}).value;
  ASSERT_TRUE(server_.WaitForCalls(kSnapshot, 2));
  Stop();

  // The stop makes the held pull fail, but one failure is below the waiter's limit; it is still
  // pending when dispose cancels it.
  EXPECT_TRUE(IsError(pending->Result(), ErrCancellationNotice));
  EXPECT_TRUE(orch_->GetDgStore()->List().empty());
  EXPECT_FALSE(orch_->GetCcStore()->Get()->CurIdTasks.has_value());
  EXPECT_TRUE(IsError(orch_->NotifyRefresh({TOLVA_DG}), errServiceNotRunning));
  auto refused = orch_->NotifyAndWaitRefresh({TOLVA_DG});
  EXPECT_EQ(refused.value, nullptr);
  EXPECT_EQ(refused.err.Message(), "the resource orchestrator is not running");
  EXPECT_EQ(orch_->NotifyAndWaitRefreshWithTimeout(1s, {TOLVA_DG}).err.Message(),
            "the resource orchestrator is not running");
  server_.Release(kSnapshot);

  std::string log = LogText();
  for (const char* line :
       {"[Orchestrator] Initializing thread", "[Orchestrator] shutdown successfully",
        "[ResourceOrchestrator] NotifyAndWaitRefresh: found changed."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(OrchestratorTest, ARequestRacingTheStopIsRefusedNeverLeftWaiting) {
  Result<std::shared_ptr<ResultWaiter>> raced;
  Error racedRefresh;
  Make({WithDisposePause([&] {
    // The hook runs after requests are refused and with mu_ free, so both calls return a refusal
    // instead of blocking the stop.
    raced = orch_->NotifyAndWaitRefresh({TOLVA_DG});
    racedRefresh = orch_->NotifyRefresh({TOLVA_DG});
  })});
  Start();
  Stop();
  EXPECT_EQ(raced.value, nullptr);
  EXPECT_EQ(raced.err.Message(), "the resource orchestrator is not running");
  EXPECT_TRUE(IsError(racedRefresh, errServiceNotRunning));
}

TEST_F(OrchestratorTest, APassQueuedAtTheStopRunsAtTheNextStart) {
  Start();
  server_.Hold(kSnapshot);
  ASSERT_TRUE(orch_->NotifyRefresh({TOLVA_DG}).ok());
  ASSERT_TRUE(server_.WaitForCalls(kSnapshot, 2));
  // Pass A is cut by the stop; its type goes back into the pending set, which outlives the run.
  Stop();
  server_.Release(kSnapshot);
  server_.SetReply(kSnapshot, OneGroup(tvapi::DGS_OPTIMAL));
  Start(2);  // the start-up pull, then at once the pass of the kept request
  // Nothing was requested in this run, so call 4 can only come from the type and token kept over
  // the stop.
  ASSERT_TRUE(server_.WaitForCalls(kSnapshot, 4));
}

TEST_F(OrchestratorTest, MessagesPushedWhileTheConsumerIsHeldAllReachAPass) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  int consumed = 0;
  Make({WithReceivePause([&](const quorvex::ResourceTypeList&) {
    // Waiting on the condition gives mu up, so the test can take it to clear held while the
    // receive loop stands here.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !held; });
    ++consumed;
    cv.notify_all();
  })});
  Start();
  constexpr int kMessages = 25;  // more than the stream's queue holds
  for (int i = 0; i < kMessages; ++i)
    server_.PushTypes({i % 2 ? tvapi::TOLVA_PD : tvapi::TOLVA_VD});
  int before;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The loop is still blocked in the hook, so no message has become a request and this counts
    // the start-up pull alone.
    before = server_.Calls(kSnapshot);
    held = false;
  }
  cv.notify_all();
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return consumed == kMessages; })) << consumed;
  lock.unlock();
  // The last list's refresh is pulled after it was consumed.
  EXPECT_TRUE(server_.WaitForCalls(kSnapshot, before + 1));
  auto waiter = orch_->NotifyAndWaitRefresh({}).value;  // completes with the next good pull
  // The request above names no type and so starts no pull itself; this one makes sure that a pull
  // comes for its waiter to hear of.
  ASSERT_TRUE(orch_->NotifyRefresh({TOLVA_PD}).ok());
  ASSERT_TRUE(Completes(waiter));
  EXPECT_TRUE(waiter->Result().ok());
}

TEST_F(OrchestratorTest, AClosedStreamIsReopenedAndAFailedStartUpPullOnlyWarns) {
  // The queued error is used up by the start-up pull; later pulls get the reply set below.
  server_.QueueError(kSnapshot, grpc::StatusCode::INTERNAL, "engine starting");
  server_.SetReply(kSnapshot, OneGroup(tvapi::DGS_OPTIMAL));
  Start();
  EXPECT_TRUE(orch_->GetDgStore()->List().empty());  // the start-up pull failed
  server_.CloseStreams();
  ASSERT_TRUE(server_.WaitForCalls("ListenResourceChange", 2));  // reopened
  // The call count rises before the stream can take messages, so the push waits for the stream
  // itself.
  ASSERT_TRUE(server_.WaitForStreams(1));
  server_.PushTypes({tvapi::TOLVA_DG});
  // The failed start-up pull announced nothing, which makes this the first announcement of the
  // test.
  EXPECT_EQ(news_.Next(1), (std::vector<std::string>{"dg"}));
  Stop();
  std::string log = LogText();
  for (const char* line :
       {"[Orchestrator] Resource refresh failed during startup err: rpc error: code = Internal "
        "desc = engine starting",
        "[Orchestrator] the streaming channel has been closed; recheck the service status.",
        "[ResourceOrchestrator] RefreshManagedResource successful: pd: 0, dg: 1, vd: 0, cx: 0, "
        "et: 0, rt: 0"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace tolvamgr::raid
