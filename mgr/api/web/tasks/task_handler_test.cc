// The task routes over a real task manager running real (small) actions.
#include "mgr/api/web/tasks/task_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/internal/log/audit_logger.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::tasks {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace core = ::tolvamgr::common;

using namespace ::tolvamgr::testing;  // the manager's file paths

// Runs until its gate opens, then ends with its failure (none when empty).
class GatedAction : public task::taskAction {
 public:
  // An empty text makes a task that succeeds.
  explicit GatedAction(std::string failure) : failure_(std::move(failure)) {}
  core::Error Execute(const task::TaskCtx&) override {
    // Holds the task in its running state until the test closes the gate, so the test can look at
    // it in between.
    gate.Wait();
    return failure_.empty() ? core::Error() : core::NewError(failure_);
  }
  // The lookup below expects this exact text as action_name.
  std::string Name() const override { return "StartConsistencyCheckManualTask"; }
  nlohmann::ordered_json MarshalJSON() const override { return Json::object(); }
  chan::Signal gate;

 private:
  std::string failure_;
};

// Calls one route directly, without a server, and parses the body it wrote. An empty id skips
// Start, so the list route runs with no path parameter.
Json Answer(TaskHandler& h, void (TaskHandler::*route)(HttpContext&), const std::string& id,
            const std::string& body = "") {
  // The 11 is HTTP/1.1.
  httpserver::Request req{httpserver::http::verb::post, "/api/v1/tasks", 11};
  req.body() = body;
  httpserver::BeastHttpContext c(std::move(req), "127.0.0.1", services::Context::Background());
  if (!id.empty()) c.Start(nullptr, {{"id", id}});
  (h.*route)(c);
  return Json::parse(c.Res().body());
}

TEST(TaskHandlerTest, ListAndLookupFollowTheTasks) {
  sim::TestMachine t;
  log::New(kLogPath, log::OptNoStderr);
  auto notifier = notifier::NewNotifier();
  task::TaskManagerParams params;
  params.Notifier = notifier.get();
  params.AuditLogger = log::NewAuditLogger(kAuditPath).logger;
  auto seconds = std::make_shared<int64_t>(1766100000);
  // Each reading moves the clock on by one second: 1766100000, then 1766100001 and so on. Times
  // taken in turn therefore differ even when the real work takes milliseconds. The shared pointer
  // keeps one counter for every copy of the function.
  params.Now = [seconds] { return task::TimePoint(std::chrono::seconds((*seconds)++)); };
  auto mgr = task::NewTaskManager(std::move(params));
  mgr->SetTimings({10ms, 10ms, 10s});
  auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
  // The context is captured by an explicit copy, because a structured binding is not an ordinary
  // variable that a lambda can portably capture by reference.
  std::thread runner([&, ctx = ctx] { mgr->Run(ctx); });
  // Tasks are added only once the manager reports that it runs; the wait gives up after 10
  // seconds.
  for (auto until = std::chrono::steady_clock::now() + 10s; !mgr->IsRunning();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }

  auto good = std::make_shared<GatedAction>("");
  auto bad = std::make_shared<GatedAction>("engine said no");
  // Ids count up from 1 in the order of adding, and the lookups below rely on that.
  ASSERT_EQ(mgr->AddTask(good), 1);
  ASSERT_EQ(mgr->AddTask(bad), 2);
  TaskManagerSource source(*mgr);
  TaskHandler h(source);

  // The gate of task 1 is still shut, so its result must be empty and its finish time 0.
  Json running = Answer(h, &TaskHandler::GetTask, "1");
  EXPECT_EQ(running["code"], 0);
  EXPECT_TRUE(running["metadata"].is_null());
  EXPECT_EQ(running["data"]["id"], "1");
  EXPECT_EQ(running["data"]["action_name"], "StartConsistencyCheckManualTask");
  EXPECT_TRUE(running["data"]["detail"].is_null());
  EXPECT_EQ(running["data"]["result"], "");
  EXPECT_EQ(running["data"]["finish_at"], 0);

  // Closing the signal is what lets Wait return. Both gates are opened before the wait below,
  // since it needs both tasks to end.
  good->gate.Close();
  bad->gate.Close();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // A status below TS_SUCCESS counts as unfinished; success and failure both end the loop.
  while (mgr->GetTask(2).value.Status < core::TS_SUCCESS ||
         mgr->GetTask(1).value.Status < core::TS_SUCCESS) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  Json failed = Answer(h, &TaskHandler::GetTask, "2")["data"];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["result"], "engine said no");
  // Strictly greater holds because the test clock advances with each reading.
  EXPECT_GT(failed["finish_at"].get<int64_t>(), failed["created_at"].get<int64_t>());
  EXPECT_GE(failed["created_at"].get<int64_t>(), 1766100000);

  Json list = Answer(h, &TaskHandler::GetTaskList, "", "{}");
  EXPECT_EQ(list["code"], 0);
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], "2") << "newest first";
  EXPECT_EQ(list["data"][1]["status"], "completed");
  EXPECT_EQ(list["data"][1]["result"], "Success");
  EXPECT_EQ(list["metadata"]["total_count"], 2);

  // "abc" fails to parse and never reaches the manager, while 999999 is a valid number that the
  // manager does not know, hence two different codes.
  EXPECT_EQ(Answer(h, &TaskHandler::GetTask, "abc")["code"], 201);
  Json missing = Answer(h, &TaskHandler::GetTask, "999999");
  EXPECT_EQ(missing["code"], 500);
  EXPECT_EQ(missing["metadata"]["err_msg"], "the mgr server could not find the requested resource");

  // Cancelling comes first: the join waits for Run to return, and the cancelled context is what
  // tells it to.
  cancel();
  runner.join();
}

}  // namespace
}  // namespace tolvamgr::api::web::tasks
