// The use cases over the real resource model: a fake engine on 127.0.0.1, the engine clients,
// and a running orchestrator whose stores hold what the fake engine's snapshot says. The
// notifier's announcements are kept for the test to read.
#ifndef TOLVA_MGR_INTERNAL_USECASES_TESTING_ENGINE_MODEL_H_
#define TOLVA_MGR_INTERNAL_USECASES_TESTING_ENGINE_MODEL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resources_orchestrator.h"
#include "mgr/internal/testing/announcements.h"
#include "mgr/internal/usecases/orchestrator_view.h"
#include "tolvaapi_async.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolvamgr::usecases::testing {

using ::tolvamgr::testing::Announcements;

class EngineModel {
 public:
  static constexpr const char* kSnapshot = "ManagedResources";

  EngineModel() { server.Start(); }
  ~EngineModel() {
    Stop();
    server.Stop();
  }

  // Runs the orchestrator over `snapshot`; returns once its start-up pull has been answered
  // and its change stream is open.
  void Start(const tvapi::ManagedResourcesInfo& snapshot) {
    server.SetReply(kSnapshot, snapshot);
    auto [channel, err] = quorvex::DialEngine(server.address(), "");
    ASSERT_TRUE(err.ok()) << err.Message();
    raw = std::make_shared<raid::ResourcesOrchestrator>(
        quorvex::NewTolvaAPIClient(channel), quorvex::NewTolvaAsyncAPIClient(channel),
        news.Notifier(),
        std::vector<raid::Option>{raid::WithMaxTimeout(std::chrono::seconds(2)),
                                  raid::WithStreamRetryStep(std::chrono::milliseconds(10)),
                                  raid::WithDisposePause([this] {
                                    if (onDispose) onDispose();
                                  })});
    orch = NewResourceOrchestrator(raw);
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { raw->Run(ctx); });
    ASSERT_TRUE(server.WaitForCalls(kSnapshot, 1));
    ASSERT_TRUE(server.WaitForStreams(1));
  }
  // Ends the orchestrator's run: the waiters are cancelled and the stores emptied.
  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
  }

  // Whether some row of any store is still marked busy.
  bool AnyBusy() {
    auto busy = [](const auto& rows) {
      for (const auto& row : rows) {
        if (row->IsBusy()) return true;
      }
      return false;
    };
    return busy(orch->GetPdStore()->List()) || busy(orch->GetDgStore()->List()) ||
           busy(orch->GetVdStore()->List()) || busy(orch->GetCxStore()->List()) ||
           busy(orch->GetEtStore()->List()) || orch->GetCcStore()->Get()->IsBusy();
  }

  quorvex::testing::FakeEngineServer server;
  Announcements news;
  // Runs in the orchestrator's stop once the waiters are cancelled.
  std::function<void()> onDispose;
  std::shared_ptr<raid::ResourcesOrchestrator> raw;
  std::shared_ptr<ResourceOrchestrator> orch;

 private:
  services::CancelFunc cancel_;
  std::thread runner_;
};

}  // namespace tolvamgr::usecases::testing

#endif  // TOLVA_MGR_INTERNAL_USECASES_TESTING_ENGINE_MODEL_H_
