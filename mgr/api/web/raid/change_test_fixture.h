// The RAID change handlers over the real resource model: a fake engine on 127.0.0.1, the
// orchestrator following it and a running task manager whose events are kept. Handlers are
// called by their route names with a request body and path parameters, as the router calls
// them.
#ifndef TOLVA_MGR_API_WEB_RAID_CHANGE_TEST_FIXTURE_H_
#define TOLVA_MGR_API_WEB_RAID_CHANGE_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/api/web/raid/raid_change_routes.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/usecases/testing/engine_model.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::raid::testing {

using Json = nlohmann::ordered_json;

// A list request for every row, unfiltered, in the list's own order.
inline constexpr char kAll[] = R"({"filter":{},"sorting":{"key":"","ascending":true},
                           "pagination":{"limit":0,"page":0}})";

// Adds a drive group of `mode` in `state` to the engine's snapshot.
inline tvapi::DriveGroup* AddGroup(tvapi::ManagedResourcesInfo& info, uint64_t uuid, int id,
                                   tvapi::DriveGroupMode mode, tvapi::DriveGroupState state) {
  auto* dg = info.add_dgs();
  dg->set_uuid(uuid);
  dg->set_dg_id(id);
  dg->set_mode(mode);
  dg->set_state(state);
  return dg;
}

// The groups the consistency-check tests start from: 1280 DG-0 RAID 5 optimal, 1281 DG-1 RAID 6
// partially degraded, 1282 DG-2 RAID 0, 1283 DG-3 RAID 5 offline, 1288 DG-8 the MD group.
inline tvapi::ManagedResourcesInfo CcGroupsSnapshot() {
  tvapi::ManagedResourcesInfo info;
  AddGroup(info, 1280, 0, tvapi::DGM_RAID5, tvapi::DGS_OPTIMAL);
  AddGroup(info, 1281, 1, tvapi::DGM_RAID6, tvapi::DGS_PARTIALLY_DEGRADED);
  AddGroup(info, 1282, 2, tvapi::DGM_RAID0, tvapi::DGS_OPTIMAL);
  AddGroup(info, 1283, 3, tvapi::DGM_RAID5, tvapi::DGS_OFFLINE);
  AddGroup(info, 1288, 8, tvapi::DGM_RAID5, tvapi::DGS_OPTIMAL);
  return info;
}

struct Event {
  uint64_t code;
  std::map<std::string, std::string> params;
  bool operator==(const Event&) const = default;
};

// The consistency-check service's store of a specific-time schedule, as the task sets it.
struct ScheduleStore : task::SpecificTimeScheduleSetter {
  core::Error SetScheduleSetting(core::ConsistencyCheckScheduleMode mode,
                                 uint64_t baseEpoch) override {
    std::lock_guard<std::mutex> lock(mu);
    stored.emplace_back(mode, baseEpoch);
    return {};
  }
  std::mutex mu;
  std::vector<std::pair<core::ConsistencyCheckScheduleMode, uint64_t>> stored;
};

class ChangeFixture : public ::testing::Test {
 protected:
  // The task threads end with the manager, before the events they record into go.
  ~ChangeFixture() override {
    StopTasks();
    handlers_.clear();
    tasks_.reset();
  }

  // Starts the engine's model over `snapshot`, then the task manager and the handlers.
  void Start(const tvapi::ManagedResourcesInfo& snapshot) {
    engine_.Start(snapshot);
    task::TaskManagerParams params;
    params.Notifier = notices_.get();
    params.EventRecorder = task::RecorderOf([this](uint64_t code, const task::EventParams& p) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({code, p});
    });
    tasks_ = task::NewTaskManager(std::move(params));
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { tasks_->Run(ctx); });
    for (int i = 0; i < 400 && !tasks_->IsRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(tasks_->IsRunning());
    handlers_ = RaidChangeHandlers({engine_.orch, nullptr, tasks_, schedule_,
                                    [this] { return now_.load(); }, MakeCcRecords()});
  }
  // The records the consistency-check reads show, made once the engine's model runs; without
  // them the reads are not mounted.
  virtual std::shared_ptr<ConsistencyCheckRecords> MakeCcRecords() { return nullptr; }
  void StopTasks() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
  }

  // The answer of the named handler to one request.
  Json Call(const std::string& handler, const std::string& body,
            std::map<std::string, std::string> params = {}) {
    auto it = handlers_.find(handler);
    EXPECT_NE(it, handlers_.end()) << handler;
    if (it == handlers_.end()) return nullptr;
    httpserver::Request request{httpserver::http::verb::post, "/api/v1/raid", 11};
    request.body() = body;
    httpserver::BeastHttpContext ctx(std::move(request), "127.0.0.1",
                                     services::Context::Background());
    httpserver::HandlerChain chain{it->second};
    ctx.Start(&chain, std::move(params));
    return Json::parse(ctx.Res().body());
  }
  static Json Refusal(int code, const std::string& text) {
    return Json{{"code", code}, {"data", nullptr}, {"metadata", {{"err_msg", text}}}};
  }
  static Json Submitted(int64_t id) {
    return Json{{"code", 1}, {"data", {{"task_id", id}}}, {"metadata", nullptr}};
  }

  // Waits until the task has ended; its result text ("Success" or the error).
  std::string Result(int id) {
    for (int i = 0; i < 1000; ++i) {
      auto [detail, err] = tasks_->GetTask(id);
      if (err.ok() && !detail.Result.empty()) {
        return detail.Result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "task " << id << " did not end";
    return "";
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  size_t TaskCount() { return tasks_->GetTaskList().size(); }

  // Replaces what the engine reports and waits until the stores hold it.
  void Report(const tvapi::ManagedResourcesInfo& snapshot, tvapi::ResourceType type) {
    int calls = engine_.server.Calls(usecases::testing::EngineModel::kSnapshot);
    engine_.server.SetReply(usecases::testing::EngineModel::kSnapshot, snapshot);
    engine_.server.PushTypes({type});
    ASSERT_TRUE(engine_.server.WaitForCalls(usecases::testing::EngineModel::kSnapshot, calls + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  sim::TestMachine machine_;
  usecases::testing::EngineModel engine_;
  std::unique_ptr<notifier::Notifier> notices_ = notifier::NewNotifier();
  std::shared_ptr<task::TaskManager> tasks_;
  ChangeHandlers handlers_;
  std::shared_ptr<ScheduleStore> schedule_ = std::make_shared<ScheduleStore>();
  std::atomic<uint64_t> now_{1766100000};  // the host clock, Unix seconds

 private:
  services::CancelFunc cancel_;
  std::thread runner_;
  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace tolvamgr::api::web::raid::testing

#endif  // TOLVA_MGR_API_WEB_RAID_CHANGE_TEST_FIXTURE_H_
