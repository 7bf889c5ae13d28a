// The engine status check: once a second it pings the engine and reads the identity of the
// engine's configuration. While the engine answers with the identity last seen, it lets its
// sub-services (the engine-bound ones) run; when the engine is lost it stops them; on a new
// identity it stores it, empties the event history and clears the set-up flag.
//
// Built at start-up over the engine, the configuration file and the event manager:
//   StatusCheckService(
//       std::make_shared<RepoChecker<raid::resource::CommonRepo>>(raid::resource::CommonRepo(client)),
//       std::make_shared<ConfStore<mgrconfig::MGRConfig>>(mgrConfig),
//       std::make_shared<EventsView<event::EventManager>>(eventManager));
// then Register hands it the event manager, the orchestrator and the consistency-check service.
#ifndef TOLVA_MGR_INTERNAL_SERVICES_STATUSCHECK_STATUS_CHECK_SERVICE_H_
#define TOLVA_MGR_INTERNAL_SERVICES_STATUSCHECK_STATUS_CHECK_SERVICE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mgr/internal/services/context.h"
#include "mgr/internal/services/service_base.h"
#include "mgr/internal/services/statuscheck/collaborators.h"
#include "mgr/internal/services/task_group.h"

namespace tolvamgr::services::statuscheck {

inline constexpr char kServiceName[] = "StatusCheckService";

// The check period, the limit of one ping, and the limit of one identity query: an engine
// that answers the ping but stalls on its version must not hold the check for ever.
struct StatusCheckTimings {
  std::chrono::steady_clock::duration watcherChkInterval = std::chrono::seconds(1);
  std::chrono::steady_clock::duration watcherHeartbeatTimeout = std::chrono::seconds(1);
  std::chrono::steady_clock::duration uuidQueryTimeout = std::chrono::seconds(10);
  ServiceTimings service;
};

// The identity text: "%04X%04X" of the low and the high half.
std::string formatUUID(uint64_t low, uint64_t high);

class StatusCheckService : public ServiceBase {
 public:
  StatusCheckService(std::shared_ptr<QUORVEXChecker> quorvexChecker,
                     std::shared_ptr<MGRConfigStore> serviceStore,
                     std::shared_ptr<EventManager> eventManager, StatusCheckTimings timings = {});
  ~StatusCheckService() override;

  // Whether the engine answered the check that was last acted on. Never waits: the check
  // may hold its lock for up to 30 s while the engine-bound services stop.
  bool IsActive() const { return currentServerLive_.load(); }

  // One cycle of the run loop: the liveness check, the set-up check, the state handling.
  void Cycle(const Context& ctx);

 private:
  void doRun(const Context& ctx);
  void serviceCheck(const Context& ctx);
  void setupCheck();
  void stateHandle();

  const std::shared_ptr<QUORVEXChecker> quorvexChecker_;
  const std::shared_ptr<MGRConfigStore> serviceStore_;
  const std::shared_ptr<EventManager> eventManager_;
  const StatusCheckTimings timings_;

  std::mutex mu_;  // held over each step of a cycle
  bool isServerAlive_ = false;
  bool isUUIDChanged_ = false;
  std::string newServerUUID_;
  std::atomic<bool> currentServerLive_{false};  // written under mu_

  // Pings whose answer came too late end on their own; the group joins them at the latest
  // when the service goes.
  TaskGroup pings_;
};

}  // namespace tolvamgr::services::statuscheck

#endif  // TOLVA_MGR_INTERNAL_SERVICES_STATUSCHECK_STATUS_CHECK_SERVICE_H_
