/*
 * Turns what each check hears from the engine into permission for the sub-services to run. doRun
 * repeats Cycle on a fixed tick: serviceCheck records liveness and any new identity, setupCheck
 * looks at the state the previous cycle left, and stateHandle acts on the findings and publishes
 * currentServerLive_. Each step takes mu_ for itself, so the members they share carry results from
 * one step to the next.
 */
#include "mgr/internal/services/statuscheck/status_check_service.h"

#include <optional>

#include "mgr/internal/extension/chan/chan.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::services::statuscheck {

std::string formatUUID(uint64_t low, uint64_t high) {
  // Four digits is a minimum width, not a limit: 0x2A and 0x1F give "002A001F", while 0xABCDE
  // keeps its five digits.
  return log::Sprintf("%04X%04X", low, high);
}

StatusCheckService::StatusCheckService(std::shared_ptr<QUORVEXChecker> quorvexChecker,
                                       std::shared_ptr<MGRConfigStore> serviceStore,
                                       std::shared_ptr<EventManager> eventManager,
                                       StatusCheckTimings timings)
    : ServiceBase(timings.service),
      quorvexChecker_(std::move(quorvexChecker)),
      serviceStore_(std::move(serviceStore)),
      eventManager_(std::move(eventManager)),
      timings_(timings) {
  Init(kServiceName, [this](const Context& ctx) { doRun(ctx); });
}

StatusCheckService::~StatusCheckService() {
  // Blocks for as long as a late ping still takes to return.
  pings_.Wait();
}

void StatusCheckService::doRun(const Context& ctx) {
  log::Infof("[StatusCheckService] Initializing thread");
  Ticker ticker(timings_.watcherChkInterval);
  // The first check comes one period after the start, since Next adds the period before it
  // returns.
  while (!ctx.WaitUntil(ticker.Next())) {
    Cycle(ctx);
  }
  log::Infof("[StatusCheckService] shutdown successfully");
}

void StatusCheckService::Cycle(const Context& ctx) {
  // The order matters: setupCheck must run before stateHandle changes currentServerLive_, so the
  // set-up flag follows one cycle after the engine is found live.
  serviceCheck(ctx);
  setupCheck();
  stateHandle();
}

void StatusCheckService::serviceCheck(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  log::Tracef("[StatusCheckService] do service check...");

  // The ping runs under a token of its own, not the run token, so a stopping service still
  // hears the answer; its queue has room for the answer, so the task ends even when the
  // wait below gave up first.
  auto [pingCtx, release] =
      Context::WithTimeout(Context::Background(), timings_.watcherHeartbeatTimeout);
  // Shared with the task, which may still write its answer after this call has returned.
  auto answer = std::make_shared<chan::Chan<common::Error>>(1);
  pings_.Go([checker = quorvexChecker_, pingCtx = pingCtx, answer] {
    answer->TryPut(checker->Ping(pingCtx));
  });
  // Empty when the limit passed first; that counts as away, just as an error does.
  std::optional<common::Error> err = Receive(*answer, pingCtx);
  isServerAlive_ = err.has_value() && err->ok();

  if (isServerAlive_) {
    // Derived from the run token, unlike the ping's, so a stopping service also ends this query.
    auto [uuidCtx, releaseUUID] = Context::WithTimeout(ctx, timings_.uuidQueryTimeout);
    auto [uuid, uuidErr] = quorvexChecker_->GetUUID(uuidCtx);
    releaseUUID();
    // A failed query leaves the engine alive and its identity taken as unchanged.
    if (uuidErr) {
      log::Errorf("[StatusCheckService] failed to get uuid from tolva server: %v", uuidErr);
    } else {
      std::string identity = formatUUID(uuid.Low, uuid.High);
      if (identity != serviceStore_->GetQUORVEXUUID()) {
        isUUIDChanged_ = true;
        newServerUUID_ = identity;
      }
    }
  }
  release();
}

void StatusCheckService::setupCheck() {
  std::lock_guard<std::mutex> lock(mu_);
  if (currentServerLive_.load() && !serviceStore_->IsSetup()) serviceStore_->Setup();
}

void StatusCheckService::stateHandle() {
  std::lock_guard<std::mutex> lock(mu_);
  log::Tracef("[StatusCheckService] revalidate state...");
  bool current = currentServerLive_.load();
  if (current != isServerAlive_) {
    log::Debugf(
        "[StatusCheckService] found server alive changed: current: %+v, new: %+v, uuid "
        "changed: %+v",
        current, isServerAlive_, isUUIDChanged_);
    // Stored before SetShouldSubRun, which may wait for services to stop, so IsActive already
    // gives the new answer.
    currentServerLive_.store(isServerAlive_);
    if (isServerAlive_ && !isUUIDChanged_) {
      log::Infof(
          "[StatusCheckService] found tolva server going online. starting managed services...");
      SetShouldSubRun(true);
    } else {
      log::Infof(
          "[StatusCheckService] found tolva server going offline or tolva conf changed. stopping "
          "managed services...");
      SetShouldSubRun(false);
    }
  }
  if (isUUIDChanged_) {
    log::Infof("[StatusCheckService]] found tolva conf changed, resetting...");
    if (common::Error err = serviceStore_->SetQUORVEXUUID(newServerUUID_)) {
      log::Errorf("failed to write new UUID to kvdb: %s", err.Message());
    }
    eventManager_->DeleteAllEvents();
    serviceStore_->UndoSetup();
    // Makes the next answered check look like a return: with the identity now matching, that
    // change from false to true is what allows the sub-services.
    currentServerLive_.store(false);
    isUUIDChanged_ = false;
    log::Infof("[StatusCheckService] reset completed");
  }
}

}  // namespace tolvamgr::services::statuscheck
