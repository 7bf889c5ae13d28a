// The change endpoints mounted on the real web API server, reached over HTTPS with a session
// token, as the browser reaches them.
#include <gtest/gtest.h>

#include "mgr/api/web/raid/change_test_fixture.h"
#include "mgr/api/web/raid/raid_change_routes.h"
#include "mgr/api/web/testing/web_server_fixture.h"

namespace tolvamgr::api::web::raid {
namespace {

using api::testing::HttpAnswer;
using Json = nlohmann::ordered_json;

// Runs the server together with a fake engine and a live task manager, so a request can be
// followed from the HTTP answer to the engine call and the recorded event. Tasks run on a separate
// thread, so their effects are not there yet when the answer arrives.
class RaidChangesOverHttpsTest : public web::testing::WebServerFixture {
 protected:
  void SetUp() override {
    auto* dg = snapshot_.add_dgs();
    dg->set_uuid(1280);
    dg->set_state(tvapi::DGS_OPTIMAL);
    dg->set_mode(tvapi::DGM_RAID5);
    dg->add_pd_uuids(17);
    // Ids follow from the uuids: 17 becomes drive 1 and 18 becomes drive 2. A group uuid of 0
    // leaves the drive ungrouped.
    auto drive = [&](uint64_t uuid, tvapi::PhysicalDriveState state, uint64_t dgUuid) {
      auto* pd = snapshot_.add_pds();
      pd->set_uuid(uuid);
      pd->set_pd_id(static_cast<int>(uuid - 16));
      pd->set_state(state);
      pd->set_dg_uuid(dgUuid);
    };
    drive(17, tvapi::PDS_ONLINE, 1280);
    drive(18, tvapi::PDS_UNCONFIGURED_GOOD, 0);
    // The snapshot has to be complete by now, as the engine is started from it.
    engine_.Start(snapshot_);
    engineStarted_ = true;

    task::TaskManagerParams params;
    // Called while tasks run on their own thread, so events_ is written under mu_ and the test
    // takes the same lock to read it.
    params.EventRecorder = task::RecorderOf([this](uint64_t code, const task::EventParams& p) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({code, p});
    });
    tasks_ = task::NewTaskManager(std::move(params));
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    cancelTasks_ = cancel;
    // The init-capture copies the context into the thread; a structured binding cannot be captured
    // by plain name before C++20.
    taskRunner_ = std::thread([this, ctx = ctx] { tasks_->Run(ctx); });

    BindHostToken();
    WebServerOptions options;
    ChangeHandlers handlers =
        RaidChangeHandlers({engine_.orch, nullptr, tasks_, nullptr, {}, nullptr});
    options.extraHandlers.insert(handlers.begin(), handlers.end());
    Start(std::move(options));
    admin_token_ = AccessOf("ada", "adapass12");
    guest_token_ = AccessOf("gus", "guspass12");
  }
  void TearDown() override {
    // The server stops first so that no request arrives while the task manager shuts down. The
    // cancel has to precede the join, which waits for Run to return.
    Stop();
    cancelTasks_();
    taskRunner_.join();
  }
  Json Send(const std::string& method, const std::string& target, const std::string& body,
            const std::string& token) {
    HttpAnswer answer = Client().Do(method, target, body, Bearer(token));
    // Refusals also arrive with HTTP status 200; the outcome is the code inside the envelope. A
    // body that is not JSON parses to a discarded value instead of throwing, and the caller's
    // comparison then fails.
    EXPECT_EQ(answer.status, 200) << method << " " << target;
    return Json::parse(answer.body, nullptr, false);
  }
  std::string ResultOf(int id) {
    // Polls up to 1000 times with 10 ms between tries, about ten seconds, and gives "" if the task
    // never reports a result.
    for (int i = 0; i < 1000; ++i) {
      auto [detail, err] = tasks_->GetTask(id);
      if (err.ok() && !detail.Result.empty()) return detail.Result;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  std::shared_ptr<task::TaskManager> tasks_;
  services::CancelFunc cancelTasks_;
  std::thread taskRunner_;
  std::mutex mu_;
  std::vector<testing::Event> events_;
  std::string admin_token_;
  std::string guest_token_;
};

TEST_F(RaidChangesOverHttpsTest, ASpeedChangeRunsThroughTheRouteTable) {
  // The guest is refused with 202 before the admin sends the same request, and the admin's task
  // still has id 1.
  EXPECT_EQ(Send("PUT", "/api/v1/raid/dgs/1280/rebuild_speed", R"({"speed":"High"})", guest_token_),
            Json::parse(Envelope(202, "access denied")));
  Json answer =
      Send("PUT", "/api/v1/raid/dgs/1280/rebuild_speed", R"({"speed":"High"})", admin_token_);
  ASSERT_EQ(answer, Json::parse(R"({"code":1,"data":{"task_id":1},"metadata":null})"));
  EXPECT_EQ(ResultOf(1), "Success");
  auto sent = engine_.server.RequestsAs<tvapi::DriveGroupEditRequest>("DriveGroupEdit");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].attr(), "rebuild_speed");
  // The request said "High"; both the engine and the event get the lower-case form.
  EXPECT_EQ(sent[0].val(), "high");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(events_, (std::vector<testing::Event>{{1036, {{"dg_id", "0"}, {"speed", "high"}}}}));
}

TEST_F(RaidChangesOverHttpsTest, RefusalsQueueNothing) {
  // Drive 18 is free but 17 belongs to the group, and the one bad member refuses the whole batch.
  EXPECT_EQ(Send("DELETE", "/api/v1/raid/pds", R"({"pd_uuids":["18","17"]})", admin_token_),
            Json::parse(Envelope(1306, "target pd 17 can't be deleted")));
  EXPECT_EQ(Send("POST", "/api/v1/raid/cc/tasks/start",
                 R"({"dg_uuids":["999","1280"],"policy":"none"})", admin_token_),
            Json::parse(Envelope(200, "failed to find some dgs: 999")));
  EXPECT_EQ(Send("POST", "/api/v1/raid/dgs/create",
                 R"({"pd_uuids":["18"],"mode":"raid0","init_type":"default","journal":true})",
                 admin_token_),
            Json::parse(Envelope(1407, "")));
  // Checked after all three refusals, so the valid parts, drive 18 and group 1280, were not queued
  // on their own either.
  EXPECT_TRUE(tasks_->GetTaskList().empty());
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
