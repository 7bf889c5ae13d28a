// A real engine on a simulated machine with the manager's orchestrator following it over
// "localhost", for scenarios that drive the manager's use cases or handlers end to end.
#ifndef TOLVA_TESTS_E2E_MANAGER_SCENARIO_H_
#define TOLVA_TESTS_E2E_MANAGER_SCENARIO_H_

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resources_orchestrator.h"
#include "mgr/internal/usecases/orchestrator_view.h"
#include "mgr/internal/usecases/testing/engine_model.h"
#include "tests/e2e/engine_scenario.h"

namespace tolva {

class ManagerScenario : public EngineScenario {
 protected:
  // The engine on `ssds` SSDs of `bytes` each, and the orchestrator after its start-up pull.
  void StartEngineAndOrchestrator(int ssds, uint64_t bytes) {
    using namespace std::chrono_literals;
    using namespace tolvamgr;
    UseMachine(sim::MachineSpec{.nvme_count = ssds, .nvme_size_bytes = bytes});
    ForwardDoorbells();
    port_ = loopback::FreePort();
    engine_ = std::make_unique<Engine>(Out(), port_);
    const std::string listening = "Server listening on 127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(Eventually([&] { return Log().find(listening) != std::string::npos; })) << Log();
    log::New("C:\\mgr.log", log::OptNoStderr);
    auto [conn, err] = quorvex::DialEngine("localhost:" + std::to_string(port_), "");
    ASSERT_TRUE(err.ok()) << err.Message();
    raw_ = std::make_shared<raid::ResourcesOrchestrator>(
        quorvex::NewTolvaAPIClient(conn), quorvex::NewTolvaAsyncAPIClient(conn), news_.Notifier(),
        std::vector<raid::Option>{raid::WithStreamRetryStep(10ms)});
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { raw_->Run(ctx); });
    orch_ = usecases::NewResourceOrchestrator(raw_);
    // The start-up pull has run once the check state carries its task maps.
    ASSERT_TRUE(Eventually([&] { return orch_->GetCcStore()->Get()->CurIdTasks.has_value(); }));
  }

  void StopOrchestratorAndEngine() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    if (engine_) {
      EXPECT_EQ(engine_->Stop(), 0);
    }
    engine_.reset();
  }

  int port_ = 0;
  tolvamgr::usecases::testing::Announcements news_;
  std::shared_ptr<tolvamgr::raid::ResourcesOrchestrator> raw_;
  std::shared_ptr<tolvamgr::usecases::ResourceOrchestrator> orch_;
  tolvamgr::services::CancelFunc cancel_;
  std::thread runner_;
};

}  // namespace tolva

#endif  // TOLVA_TESTS_E2E_MANAGER_SCENARIO_H_
