// Keeps the kind stores in step with the engine. Both the change stream from the engine and
// refresh requests from use cases just put resource types into one pending set. A single
// fetch loop drains the set into pulls of the snapshot and the service status, refreshes the
// stores in one fixed order and announces each kind whose store changed. A waiter registered
// with a request hears how every pull went.
//
// Lock order: mu_, then a waiter's lock. mu_ covers set operations and handing off the token
// only; pulls, store updates and reports to waiters (success or failure) run without it.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCES_ORCHESTRATOR_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCES_ORCHESTRATOR_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/extension/chan/chan.h"
#include "mgr/internal/extension/structs/mapset/set.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/quorvex/tolva_async_api_client.h"
#include "mgr/internal/raid/resource/consistency_check_store.h"
#include "mgr/internal/raid/resource/controller_store.h"
#include "mgr/internal/raid/resource/drive_group_store.h"
#include "mgr/internal/raid/resource/export_target_store.h"
#include "mgr/internal/raid/resource/physical_drive_store.h"
#include "mgr/internal/raid/resource/remote_target_store.h"
#include "mgr/internal/raid/resource/virtual_drive_store.h"
#include "mgr/internal/raid/update_waiter.h"
#include "mgr/internal/services/service_base.h"

namespace tolvamgr::raid {

using ResourceTypes = std::vector<common::ResourceType>;

class ResourcesOrchestrator;
// Changes an orchestrator as it is built (durations, test pauses); the start-up passes none.
using Option = std::function<void(ResourcesOrchestrator&)>;

// The deadline of each pull of a refresh pass.
Option WithMaxTimeout(std::chrono::steady_clock::duration timeout);
// The step of the pauses between attempts to open the change stream: after failed attempt i
// the receive loop waits i steps (0, 1 and 2 steps for the three attempts of a cycle).
Option WithStreamRetryStep(std::chrono::steady_clock::duration step);
// Called in every stop after requests are refused and the waiters are cancelled, before
// the stores are emptied and the run ends.
Option WithDisposePause(std::function<void()> pause);
// Called by the receive loop with each list of changed kinds before it becomes a request.
Option WithReceivePause(std::function<void(const quorvex::ResourceTypeList&)> pause);

// How the fetch loop waits after a refused pass (given the run's token and the pause; true when
// the token ended the wait). The default waits on the token.
using RetryPause =
    std::function<bool(const services::Context&, std::chrono::steady_clock::duration)>;
Option WithRetryPause(RetryPause pause);

class ResourcesOrchestrator : public services::ServiceBase {
 public:
  ResourcesOrchestrator(std::shared_ptr<quorvex::TolvaAPIClient> syncClient,
                        std::shared_ptr<quorvex::TolvaAsyncAPIClient> asyncClient,
                        notifier::Notifier& notifier, const std::vector<Option>& options = {});

  std::shared_ptr<quorvex::TolvaAPIClient> GetSyncAPI() const { return syncClient_; }
  std::shared_ptr<quorvex::TolvaAsyncAPIClient> GetAsyncAPI() const { return asyncClient_; }
  std::shared_ptr<resource::ExportTargetStore> GetEtStore() const { return etStore_; }
  std::shared_ptr<resource::RemoteTargetStore> GetRtStore() const { return rtStore_; }
  std::shared_ptr<resource::ControllerStore> GetCxStore() const { return cxStore_; }
  std::shared_ptr<resource::PhysicalDriveStore> GetPdStore() const { return pdStore_; }
  std::shared_ptr<resource::DriveGroupStore> GetDgStore() const { return dgStore_; }
  std::shared_ptr<resource::VirtualDriveStore> GetVdStore() const { return vdStore_; }
  std::shared_ptr<resource::ConsistencyCheckStore> GetCcStore() const { return ccStore_; }

  // Queues a refresh of `types`; errServiceNotRunning while stopped.
  common::Error NotifyRefresh(const ResourceTypes& types);
  // Queues a refresh and answers a waiter that fails at its fourth counted failed pull.
  common::Result<std::shared_ptr<ResultWaiter>> NotifyAndWaitRefresh(const ResourceTypes& types);
  // The same with a waiter that fails when `timeout` has passed.
  common::Result<std::shared_ptr<ResultWaiter>> NotifyAndWaitRefreshWithTimeout(
      std::chrono::steady_clock::duration timeout, const ResourceTypes& types);
  // Pulls the snapshot once, under the caller's token; no waiter hears of it.
  common::Error TryRefreshResource(const services::Context& ctx);

  void SetMaxTimeout(std::chrono::steady_clock::duration d) { maxTimeout_ = d; }
  void SetStreamRetryStep(std::chrono::steady_clock::duration d) { streamRetryStep_ = d; }
  void SetDisposePause(std::function<void()> pause) { disposePause_ = std::move(pause); }
  void SetReceivePause(std::function<void(const quorvex::ResourceTypeList&)> pause) {
    receivePause_ = std::move(pause);
  }
  void SetRetryPause(RetryPause pause) { retryPause_ = std::move(pause); }

  // The pause after the first refused pass of a streak; each further refusal doubles it up
  // to the cap, and a pass that succeeds lets the next one follow at once.
  static constexpr std::chrono::milliseconds kFirstRetryPause{100};
  static constexpr std::chrono::milliseconds kMaxRetryPause{5000};

 private:
  using WaiterRef = std::shared_ptr<ResourceUpdateWaiter>;

  void doRun(const services::Context& ctx);
  void runReceive(const services::Context& ctx);
  common::Result<std::shared_ptr<quorvex::ResourceTypeQueue>> getReceiveChan(
      const services::Context& ctx);
  void runFetch(const services::Context& ctx);
  // The error of the first pull of the pass that failed; none when every pull worked.
  common::Error doRefreshResources(const services::Context& ctx);
  // After a pass: pauses when the engine refused it, growing the pause of the streak.
  void pauseAfterRefusal(const services::Context& ctx, const common::Error& refusal);
  common::Error refreshManagedResource(const services::Context& ctx,
                                       const std::vector<WaiterRef>& waiters);
  common::Error refreshServiceStatus(const services::Context& ctx,
                                     const std::vector<WaiterRef>& waiters);
  void cleanupCompleteWaiter();
  bool triggerRefreshIfNeeded();
  void dispose();
  // Under mu_: registers the types (and the waiter, if any) and wakes the fetch loop unless
  // a pass is queued or running already.
  void requestLocked(const ResourceTypes& types, const WaiterRef& waiter, const char* logLine);

  std::shared_ptr<quorvex::TolvaAPIClient> syncClient_;
  std::shared_ptr<quorvex::TolvaAsyncAPIClient> asyncClient_;
  std::shared_ptr<resource::ExportTargetStore> etStore_;
  std::shared_ptr<resource::RemoteTargetStore> rtStore_;
  std::shared_ptr<resource::ControllerStore> cxStore_;
  std::shared_ptr<resource::PhysicalDriveStore> pdStore_;
  std::shared_ptr<resource::DriveGroupStore> dgStore_;
  std::shared_ptr<resource::VirtualDriveStore> vdStore_;
  std::shared_ptr<resource::ConsistencyCheckStore> ccStore_;
  notifier::Notifier* notifier_;
  std::chrono::steady_clock::duration maxTimeout_ = std::chrono::seconds(10);
  std::chrono::steady_clock::duration streamRetryStep_ = std::chrono::seconds(3);
  std::function<void()> disposePause_;
  std::function<void(const quorvex::ResourceTypeList&)> receivePause_;
  RetryPause retryPause_ = [](const services::Context& ctx, std::chrono::steady_clock::duration d) {
    return ctx.WaitFor(d);
  };
  // The pause of the next refusal; zero while the engine answers (the fetch loop's own).
  std::chrono::steady_clock::duration retryPauseNext_{0};

  std::mutex mu_;
  // Whether requests are taken: on from the start of a run until its stop begins, so that no
  // waiter registers after the stop has cancelled the others.
  bool accepting_ = false;
  mapset::Set<common::ResourceType> needRefreshTypes_;
  mapset::Set<WaiterRef> updateWaiterSet_;
  std::atomic<bool> isFetching_{false};
  chan::Chan<std::monostate> fetchChan_{1};
};

// The one orchestrator of the process, through which the API handlers reach its stores and
// refresh operations; the start-up sets it before any handler runs.
inline std::shared_ptr<ResourcesOrchestrator> singleton;

}  // namespace tolvamgr::raid

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCES_ORCHESTRATOR_H_
