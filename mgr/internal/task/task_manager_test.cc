/*
 * Drives a real task manager on a simulated machine, with actions whose start and end the tests
 * control through signals. The fixture runs the manager on a thread of its own and stops it by
 * cancelling the token and joining, so Make has to come before Start. What other threads bring
 * about is awaited on a signal or polled, with a time limit in both cases. Two tests use a
 * sub-service that outlives the run loop to open the gap in which submissions are accepted but
 * nobody takes them.
 */
#include "mgr/internal/task/task_manager.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/log/audit_logger.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/testing/audit_lines.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::task {
namespace {

using namespace std::chrono_literals;
using common::Error;

using namespace ::tolvamgr::testing;  // the manager's file paths
// Only an upper bound: a wait ends as soon as its condition holds, so the full time is spent only
// when a test fails.
constexpr auto kPatience = 10s;

// Waits (bounded) for a condition that another thread makes true.
template <typename Pred>
bool Eventually(Pred pred) {
  // The steady clock keeps the limit right when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// An action that runs until its gate opens, then ends with its error (none when empty).
class GatedAction : public taskAction {
 public:
  explicit GatedAction(std::string failure = "") : failure_(std::move(failure)) {}
  // Once started is closed, the task is known to be inside its action and cannot end before the
  // gate opens. A gate closed before submission lets it end at once. The wait ignores the token,
  // so a gate left shut would keep the manager's destructor waiting for this thread.
  Error Execute(const TaskCtx&) override {
    started.Close();
    gate.Wait();
    return failure_.empty() ? Error() : common::NewError(failure_);
  }
  std::string Name() const override { return "Gated"; }
  // The audit log shows this object as "params"; GatedAction("no room") gives {"Failure":"no
  // room"}.
  nlohmann::ordered_json MarshalJSON() const override { return {{"Failure", failure_}}; }

  chan::Signal started;
  chan::Signal gate;

 private:
  std::string failure_;
};

// An action that gives a number at once.
class NumberAction : public resultTaskAction<int> {
 public:
  common::Result<int> Execute(const TaskCtx&) override { return {42, Error()}; }
  std::string Name() const override { return "Number"; }
  nlohmann::ordered_json MarshalJSON() const override { return nlohmann::ordered_json::object(); }
};

// Counts the task announcements of one notifier.
class TaskNews : public notifier::Listener {
 public:
  std::shared_ptr<notifier::ContentChan> ReceiveChan() override { return queue_; }
  // Drains what has arrived and adds it to a running total, so a later call gives the count since
  // the start: 2 while both tasks run, 4 once they have ended. count_ has no lock, so calls belong
  // on one thread.
  int Count() {
    while (auto content = queue_->TryGet()) {
      // The type is compared first because Data is then known to hold a ResourceType; any_cast
      // throws on a value of another type.
      if ((*content)->Type == common::NT_RESOURCE_CHANGED &&
          std::any_cast<common::ResourceType>((*content)->Data) == common::MGR_TASK) {
        ++count_;
      }
    }
    return count_;
  }

 private:
  std::shared_ptr<notifier::ContentChan> queue_ = std::make_shared<notifier::ContentChan>(1000);
  int count_ = 0;
};

// A sub-service that keeps running after its token ends, until released: while it runs the
// manager's Run has not returned, so its running flag stays set after its run loop stopped.
class LingeringService : public services::ServiceBase {
 public:
  LingeringService() {
    Init("Lingering", [this](const services::Context&) {
      started.Close();
      release.Wait();
    });
  }
  chan::Signal started;
  chan::Signal release;
};

class TaskManagerTest : public ::testing::Test {
 protected:
  TaskManagerTest() {
    log::New(kLogPath, log::OptNoStderr);
    // Listening begins before a manager exists, so no announcement is missed.
    notifier_->Listen(news_, {common::NT_RESOURCE_CHANGED});
  }
  // Destroying a std::thread that is still joinable ends the process, so the runner is joined here
  // even when a failed assertion left the test early.
  ~TaskManagerTest() override { Stop(); }

  // No event recorder is given, which works because the test actions ignore their TaskCtx.
  std::shared_ptr<TaskManager> Make(int bufferSize = 100) {
    TaskManagerParams params;
    params.BufferSize = bufferSize;
    params.Notifier = notifier_.get();
    params.AuditLogger = log::NewAuditLogger(kAuditPath).logger;
    // Each reading is 1 ms later than the one before, 1000 h + 1 ms and then 1000 h + 2 ms, so
    // creation times differ and the newest-first order is certain.
    params.Now = [this] { return TimePoint{} + 1000h + ++ticks_ * 1ms; };
    manager_ = NewTaskManager(std::move(params));
    manager_->SetTimings({10ms, 10ms, 10s});
    return manager_;
  }
  // Returns once the running flag is set, because an earlier submission would be refused. A failed
  // assertion here leaves only this helper; the calling test goes on.
  void Start() {
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    cancel_ = cancel;
    // The init-capture gives the thread its own copy of the token, which outlives this function's
    // locals.
    runner_ = std::thread([this, ctx = ctx] { manager_->Run(ctx); });
    ASSERT_TRUE(Eventually([&] { return manager_->IsRunning(); }));
  }
  // The cancel comes before the join, or Run would have no reason to return. Both steps are
  // guarded, so this also works when nothing was started or the test has already joined the
  // runner.
  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
  }
  // The audit lines without their times: "<level> <action> {...}".
  std::vector<std::string> AuditLines() { return ::tolvamgr::testing::AuditLines(t_); }
  static bool Ends(const std::shared_ptr<Task>& task) { return task->Done().WaitFor(kPatience); }

  sim::TestMachine t_;
  // The manager holds a bare pointer to this notifier and its clock reads ticks_. Both are
  // declared ahead of manager_, so they are destroyed after it and after its task threads have
  // ended.
  std::unique_ptr<notifier::Notifier> notifier_ = notifier::NewNotifier();
  std::shared_ptr<TaskNews> news_ = std::make_shared<TaskNews>();
  std::atomic<int64_t> ticks_{0};  // read by the task threads too
  std::shared_ptr<TaskManager> manager_;
  services::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(TaskManagerTest, AStoppedManagerRefusesWithoutUsingAnIdOrWritingALine) {
  Make();
  EXPECT_EQ(manager_->AddTask(std::make_shared<GatedAction>()), -1);
  auto [task, err] =
      manager_->AddResultTask(std::make_shared<TaskActionAdaptor>(std::make_shared<GatedAction>()));
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(err.Message(), "service not running");
  auto [waiter, waitErr] = AddTask(*manager_, std::make_shared<GatedAction>());
  EXPECT_EQ(waiter, nullptr);
  EXPECT_EQ(waitErr.Message(), "service not running");
  EXPECT_TRUE(AuditLines().empty());
  EXPECT_TRUE(manager_->GetTaskList().empty());

  Start();
  auto action = std::make_shared<GatedAction>();
  // Opened in advance, so the task ends by itself and the fixture can be torn down. The id of 1
  // below shows that the three refusals used none.
  action->gate.Close();
  EXPECT_EQ(manager_->AddTask(action), 1);
}

TEST_F(TaskManagerTest, TasksEndCompletedOrFailedWithTwoAnnouncementsAndTwoAuditLinesEach) {
  Make();
  Start();
  auto good = std::make_shared<GatedAction>();
  auto bad = std::make_shared<GatedAction>("engine said no");
  ASSERT_EQ(manager_->AddTask(good), 1);
  ASSERT_EQ(manager_->AddTask(bad), 2);
  // Submission only queues a task. After these two waits both are inside their actions, so the
  // running state checked next is certain.
  ASSERT_TRUE(good->started.WaitFor(kPatience));
  ASSERT_TRUE(bad->started.WaitFor(kPatience));

  // Running: no end time, no message yet.
  for (int id : {1, 2}) {
    auto [detail, err] = manager_->GetTask(id);
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(detail.Status, common::TS_RUNNING);
    EXPECT_EQ(detail.Result, "");
    EXPECT_EQ(detail.FinishedAt, TimePoint{});
    EXPECT_EQ(detail.ActionName, "Gated");
    nlohmann::json shown = detail;
    EXPECT_EQ(shown["id"], id);
    EXPECT_EQ(shown["status"], 1);
    EXPECT_EQ(shown["action_name"], "Gated");
    EXPECT_EQ(shown["message"], "");
    EXPECT_EQ(shown["detail"], nlohmann::json::array());
    EXPECT_EQ(shown["finished_at"], "1970-01-01T00:00:00Z");
    // The test clock starts 1000 h after 1970 and steps 1 ms per reading.
    std::string created = shown["created_at"];
    // 1000 h are 41 days and 16 hours, which from 1 January leads to 11 February, 16:00. The two
    // zero decimals hold for the first nine readings, .001 to .009.
    EXPECT_TRUE(created.starts_with("1970-02-11T16:00:00.00")) << created;
    EXPECT_TRUE(created.ends_with("Z")) << created;
  }
  // One announcement for each task so far; the ends bring the total to four.
  EXPECT_EQ(news_->Count(), 2);

  good->gate.Close();
  bad->gate.Close();
  ASSERT_TRUE(Eventually([&] {
    auto [one, e1] = manager_->GetTask(1);
    auto [two, e2] = manager_->GetTask(2);
    // The comparison covers both end states, as the failed task has to pass it too.
    return one.Status >= common::TS_SUCCESS && two.Status >= common::TS_SUCCESS;
  }));
  auto [one, e1] = manager_->GetTask(1);
  EXPECT_EQ(one.Status, common::TS_SUCCESS);
  EXPECT_EQ(one.Result, "Success");
  EXPECT_GT(one.FinishedAt, one.CreatedAt);
  auto [two, e2] = manager_->GetTask(2);
  EXPECT_EQ(two.Status, common::TS_FAILED);
  EXPECT_EQ(two.Result, "engine said no");
  EXPECT_GT(two.FinishedAt, two.CreatedAt);
  EXPECT_TRUE(two.Detail.empty());
  EXPECT_TRUE(Eventually([&] { return news_->Count() == 4; }));

  // "init" lines in id order at submission; the end lines as the tasks end.
  ASSERT_TRUE(Eventually([&] { return AuditLines().size() == 4; }));
  auto lines = AuditLines();
  EXPECT_EQ(lines[0], "[INFO ] Gated {\"task_state\": \"init\", \"params\": {\"Failure\":\"\"}}");
  EXPECT_EQ(
      lines[1],
      "[INFO ] Gated {\"task_state\": \"init\", \"params\": {\"Failure\":\"engine said no\"}}");
  // The two tasks end on separate threads in either order, so their lines are sorted before
  // comparing; "[F" sorts ahead of "[I", which puts the failed one first.
  std::vector<std::string> ends(lines.begin() + 2, lines.end());
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends[0],
            "[FAILED] Gated {\"task_state\": \"failed\", \"params\": {\"Failure\":\"engine said "
            "no\"}}");
  EXPECT_EQ(ends[1],
            "[INFO ] Gated {\"task_state\": \"completed\", \"params\": {\"Failure\":\"\"}}");
}

TEST_F(TaskManagerTest, ListingIsNewestFirstAndAnUnknownIdIsNotFound) {
  Make();
  EXPECT_TRUE(manager_->GetTaskList().empty());
  Start();
  std::vector<std::shared_ptr<GatedAction>> actions;
  for (int i = 0; i < 3; ++i) {
    actions.push_back(std::make_shared<GatedAction>());
    actions.back()->gate.Close();
    ASSERT_EQ(manager_->AddTask(actions.back()), i + 1);
  }
  // Whether the tasks are queued, running or ended does not matter here, since they stay in the
  // map in each state.
  auto list = manager_->GetTaskList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, 3u);
  EXPECT_EQ(list[1].Id, 2u);
  EXPECT_EQ(list[2].Id, 1u);

  // One past the last id given out. The value beside the error is a default TaskDetail, whose id 0
  // belongs to no task here.
  auto [detail, err] = manager_->GetTask(4);
  const auto* mgr = err.As<common::MgrError>();
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->ErrStatus, common::ErrNotFound);
  EXPECT_EQ(err.Message(), "the mgr server could not find the requested resource");
  EXPECT_EQ(detail.Id, 0u);
}

TEST_F(TaskManagerTest, WaitersWakeAtTheEndAndCheckTheValueType) {
  Make();
  Start();
  auto gated = std::make_shared<GatedAction>();
  auto [waiter, err] = AddTask(*manager_, gated);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(waiter->TaskId(), 1);
  // The copy shares the same task, so one end has to wake both waiters.
  auto second = std::make_shared<TaskResultWaiter<Empty>>(*waiter);
  std::thread other([&] { EXPECT_TRUE(second->Result().ok()); });
  ASSERT_TRUE(gated->started.WaitFor(kPatience));
  // Certain to be open still, as the action is held at its gate.
  EXPECT_FALSE(waiter->Done().Closed());
  gated->gate.Close();
  // The plain action's waiter gives the empty value, not an error.
  EXPECT_TRUE(waiter->Result().ok());
  other.join();
  EXPECT_TRUE(waiter->Result().ok());  // an ended task answers at once

  // The type is spelled out because T cannot be deduced from a pointer to NumberAction, only from
  // one to resultTaskAction<T>.
  auto [number, numberErr] = AddResultTask<int>(*manager_, std::make_shared<NumberAction>());
  ASSERT_TRUE(numberErr.ok());
  auto [value, valueErr] = number->Result();
  EXPECT_TRUE(valueErr.ok());
  EXPECT_EQ(value, 42);

  // A waiter that expects another type than the task gives.
  auto [task, addErr] = manager_->AddResultTask(
      std::make_shared<ResultTaskActionAdaptor<int>>(std::make_shared<NumberAction>()));
  ASSERT_TRUE(addErr.ok());
  // Built directly on the task, because the AddResultTask helper would tie the waiter's type to
  // the action's. The task's value is an int, so the cast to std::string finds nothing and Result
  // gives the type error.
  TaskResultWaiter<std::string> wrong(task);
  auto [text, wrongErr] = wrong.Result();
  EXPECT_EQ(wrongErr.Message(), "type assertion failed");
}

TEST_F(TaskManagerTest, AFailedTaskGivesItsErrorToTheWaiter) {
  Make();
  Start();
  auto bad = std::make_shared<GatedAction>("no room");
  bad->gate.Close();
  auto [waiter, err] = AddTask(*manager_, bad);
  ASSERT_TRUE(err.ok());
  // Result looks at the task's error before the value's type, so the action's own message comes
  // through.
  EXPECT_EQ(waiter->Result().err.Message(), "no room");
}

TEST_F(TaskManagerTest, ATaskStillQueuedWhenTheRunLoopStopsRunsAtTheNextRun) {
  Make();
  auto lingering = std::make_shared<LingeringService>();
  manager_->Register(lingering);
  manager_->SetShouldSubRun(true);
  Start();
  ASSERT_TRUE(lingering->started.WaitFor(kPatience));

  // The run loop has returned (which clears the sub-service permission), but Run has not.
  cancel_();
  ASSERT_TRUE(Eventually([&] { return !manager_->ShouldSubRun(); }));
  auto queued = std::make_shared<GatedAction>();
  queued->gate.Close();
  // Accepted because the running flag is still set, but no loop is reading the queue.
  auto [task, err] = manager_->AddResultTask(std::make_shared<TaskActionAdaptor>(queued));
  ASSERT_TRUE(err.ok());
  lingering->release.Close();
  // Joined here because Start assigns a new thread to runner_, and assigning over a joinable
  // thread ends the process.
  runner_.join();
  EXPECT_FALSE(queued->started.Closed());
  EXPECT_EQ(task->GetInfo().Status, common::TS_INIT);

  // The queue belongs to the manager and not to one run, so the new loop finds the task there.
  Start();
  ASSERT_TRUE(Ends(task));
  EXPECT_EQ(task->GetInfo().Status, common::TS_SUCCESS);
}

TEST_F(TaskManagerTest, ASubmitterWaitsForRoomOnAFullQueueHoldingTheManager) {
  Make(1);
  auto lingering = std::make_shared<LingeringService>();
  manager_->Register(lingering);
  manager_->SetShouldSubRun(true);
  Start();
  ASSERT_TRUE(lingering->started.WaitFor(kPatience));
  cancel_();
  ASSERT_TRUE(Eventually([&] { return !manager_->ShouldSubRun(); }));

  // The first fills the queue; the second waits for room, and a listing waits behind it.
  auto first = std::make_shared<GatedAction>();
  auto second = std::make_shared<GatedAction>();
  first->gate.Close();
  second->gate.Close();
  ASSERT_EQ(manager_->AddTask(first), 1);
  chan::Signal submitted, listed;
  std::thread submitter([&] {
    EXPECT_EQ(manager_->AddTask(second), 2);
    submitted.Close();
  });
  // The second's "init" line is written before it waits, under the lock.
  ASSERT_TRUE(Eventually([&] { return AuditLines().size() == 2; }));
  std::thread lister([&] {
    EXPECT_EQ(manager_->GetTaskList().size(), 2u);
    listed.Close();
  });
  // A slow machine cannot make this fail wrongly: with no loop to take the first task, the
  // submitter stays blocked however long the wait is.
  EXPECT_FALSE(submitted.WaitFor(50ms));
  EXPECT_FALSE(listed.Closed());

  lingering->release.Close();
  runner_.join();
  // The new loop takes the first task, which frees the single place; the second Put then ends, mu_
  // is released and the listing gets through with both tasks.
  Start();
  EXPECT_TRUE(submitted.WaitFor(kPatience));
  EXPECT_TRUE(listed.WaitFor(kPatience));
  submitter.join();
  lister.join();
  EXPECT_TRUE(second->started.WaitFor(kPatience));
}

}  // namespace
}  // namespace tolvamgr::task
