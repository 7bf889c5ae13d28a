// The web API's RAID change endpoints against a real engine on a simulated machine: three
// SSDs taken over, a RAID 5 made of them and a virtual drive carved out, both deleted again,
// each change queued as a task that records its event.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/api/web/raid/raid_change_routes.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resources_orchestrator.h"
#include "mgr/internal/usecases/orchestrator_view.h"
#include "mgr/internal/usecases/testing/engine_model.h"
#include "tests/e2e/manager_scenario.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using namespace tolvamgr;
using Json = nlohmann::ordered_json;
using services::Context;

// Fixture that calls the change handlers in process, with no HTTP server or socket between. Start
// must run first, because it fills handlers_ and tasks_. A test then passes a request to Call,
// takes the task id from the answer and waits on it with Result, while the recorder callback
// gathers event codes for Events.
class WebRaidChangesE2ETest : public ManagerScenario {
 protected:
  void Start(int ssds, uint64_t bytes) {
    StartEngineAndOrchestrator(ssds, bytes);
    // A fatal assertion inside the helper returns only from the helper, so without this check the
    // set-up would go on without a working engine.
    if (HasFatalFailure()) return;

    task::TaskManagerParams params;
    params.Notifier = &news_.Notifier();
    params.EventRecorder = task::RecorderOf([this](uint64_t code, const task::EventParams&) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(code);
    });
    tasks_ = task::NewTaskManager(std::move(params));
    auto [taskCtx, taskCancel] = Context::WithCancel(Context::Background());
    cancelTasks_ = taskCancel;
    // The thread's lambda holds its own copy of the context, since the local one goes when Start
    // returns.
    taskRunner_ = std::thread([this, taskCtx = taskCtx] { tasks_->Run(taskCtx); });
    ASSERT_TRUE(Eventually([&] { return tasks_->IsRunning(); }));
    handlers_ = api::web::raid::RaidChangeHandlers(
        {orch_, std::make_shared<usecases::WindowsHostInfo>(), tasks_, nullptr, {}, nullptr});
  }

  void TearDown() override {
    // Both guards matter when Start gave up early: the cancel function is then empty and the
    // thread was never started. Cancelling comes before the join, which waits for Run to return.
    if (cancelTasks_) cancelTasks_();
    if (taskRunner_.joinable()) taskRunner_.join();
    // The task threads end with the manager, before the events they record into go.
    handlers_.clear();
    tasks_.reset();
    StopOrchestratorAndEngine();
    EngineScenario::TearDown();
  }

  // Runs one handler by its name in the map; at() throws for an unknown name. The verb and path
  // are the same for every call, so an id that belongs in the route comes in through params.
  Json Call(const std::string& handler, const std::string& body,
            std::map<std::string, std::string> params = {}) {
    api::httpserver::Request request{api::httpserver::http::verb::post, "/api/v1/raid", 11};
    request.body() = body;
    api::httpserver::BeastHttpContext ctx(std::move(request), "127.0.0.1", Context::Background());
    api::httpserver::HandlerChain chain{handlers_.at(handler)};
    ctx.Start(&chain, std::move(params));
    return Json::parse(ctx.Res().body());
  }
  // Polls until the task has a result text. A failed lookup counts as no result yet, and running
  // out of time returns an empty string, which the caller's comparison with "Success" then
  // reports.
  std::string Result(int id) {
    std::string result;
    Eventually([&] {
      auto [detail, err] = tasks_->GetTask(id);
      result = err.ok() ? detail.Result : "";
      return !result.empty();
    });
    return result;
  }
  // Returns a copy made under the lock, so the caller can compare it while tasks may still be
  // recording.
  std::vector<uint64_t> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  std::shared_ptr<task::TaskManager> tasks_;
  services::CancelFunc cancelTasks_;
  std::thread taskRunner_;
  api::web::raid::ChangeHandlers handlers_;
  std::mutex mu_;
  // Guarded by mu_. Members are destroyed in reverse order, so this would go before tasks_ if
  // TearDown did not reset the manager first.
  std::vector<uint64_t> events_;
};

TEST_F(WebRaidChangesE2ETest, ARaid5AndItsVirtualDriveAreMadeAndDeletedAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(3, uint64_t{1} << 30));
  Json devices = Json::array();
  for (const Ssd& ssd : Ssds()) devices.push_back(ssd.nqn);
  Json created = Call("CreatePD", Json{{"devices", devices}}.dump());
  ASSERT_EQ(created["code"], 1) << created.dump();
  ASSERT_EQ(created["data"].size(), 3u);
  // Code 1 means only that the tasks were queued; the drives are needed below, so each of the
  // three tasks is waited for.
  for (const Json& id : created["data"]) ASSERT_EQ(Result(id["task_id"]), "Success");
  Json pdUuids = Json::array();
  // The creation answer carries task ids, so the drives' UUIDs come from the orchestrator's store,
  // as decimal strings.
  for (const auto& pd : orch_->GetPdStore()->List()) pdUuids.push_back(std::to_string(pd->Uuid));
  ASSERT_EQ(pdUuids.size(), 3u);

  Json group = Call(
      "CreateDG",
      Json{{"pd_uuids", pdUuids}, {"mode", "raid5"}, {"init_type", "default"}, {"strip_size", 4}}
          .dump());
  ASSERT_EQ(group["code"], 1) << group.dump();
  ASSERT_EQ(Result(group["data"]["task_id"]), "Success");
  auto groups = orch_->GetDgStore()->List();
  ASSERT_EQ(groups.size(), 1u);
  std::string dgUuid = std::to_string(groups[0]->Uuid);
  // The group's members cannot go while it stands.
  EXPECT_EQ(Call("DeletePDBatch", Json{{"pd_uuids", pdUuids}}.dump())["code"], 1306);

  Json vd = Call("CreateVD", Json{{"dg_uuid", dgUuid}, {"size", 64 << 20}}.dump());
  ASSERT_EQ(vd["code"], 1) << vd.dump();
  ASSERT_EQ(Result(vd["data"]["task_id"]), "Success");
  auto vds = orch_->GetVdStore()->List();
  ASSERT_EQ(vds.size(), 1u);
  // The same rule one level up: a group that still carries a virtual drive is refused, here with
  // 1422.
  EXPECT_EQ(Call("DeleteDGBatch", Json{{"dg_uuids", {dgUuid}}}.dump())["code"], 1422);

  // Deletion runs in the reverse order of creation, with the UUID as a route parameter and an
  // empty body.
  Json vdGone = Call("DeleteVDSingle", "", {{"uuid", std::to_string(vds[0]->Uuid)}});
  ASSERT_EQ(vdGone["code"], 1) << vdGone.dump();
  ASSERT_EQ(Result(vdGone["data"]["task_id"]), "Success");
  Json dgGone = Call("DeleteDGSingle", "", {{"uuid", dgUuid}});
  ASSERT_EQ(dgGone["code"], 1) << dgGone.dump();
  ASSERT_EQ(Result(dgGone["data"]["task_id"]), "Success");

  EXPECT_TRUE(orch_->GetDgStore()->List().empty());
  for (const auto& pd : orch_->GetPdStore()->List()) {
    EXPECT_EQ(pd->State, common::PDS_UNCONFIGURED_GOOD) << pd->Uuid;
  }
  // Seven finished tasks give seven codes in order: three drives (1006 each), group made (1028),
  // virtual drive made (1060) and deleted (1062), group deleted (1030). The two refused deletions
  // add none.
  EXPECT_EQ(Events(), (std::vector<uint64_t>{1006, 1006, 1006, 1028, 1060, 1062, 1030}));
}

}  // namespace
}  // namespace tolva
