/*
 * Runs one start-up pull, then a receive loop that turns stream messages into requests and a fetch
 * loop that serves them; once the run's token has ended both, the waiters are cancelled and the
 * stores emptied. A request adds its types to needRefreshTypes_ and, if it finds isFetching_
 * clear, sets it and puts the single token into fetchChan_. A pass takes the types and a copy of
 * the waiter list under mu_, pulls without it and puts failed types back. The flag stays set
 * through the pass and its pause, so whatever arrives meanwhile is left to triggerRefreshIfNeeded.
 */
#include "mgr/internal/raid/resources_orchestrator.h"

#include <algorithm>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/raid/errors.h"
#include "mgr/internal/services/task_group.h"

namespace tolvamgr::raid {

namespace {

// The kinds one snapshot pull serves, in the order waiters are told of its outcome.
const ResourceTypes kSnapshotTypes = {common::TOLVA_PD, common::TOLVA_CX, common::TOLVA_DG,
                                      common::TOLVA_VD, common::TOLVA_ET, common::TOLVA_RT,
                                      common::TOLVA_CC};
const ResourceTypes kStatusTypes = {common::TOLVA_SERVICE};
constexpr int kStreamOpenAttempts = 3;

// A type that is neither in kSnapshotTypes nor TOLVA_SERVICE starts no pull and is dropped with
// its pass.
bool IsSnapshotType(common::ResourceType type) {
  for (common::ResourceType t : kSnapshotTypes) {
    if (t == type) return true;
  }
  return false;
}

// Keeps the first of equal types in request order: {DG, PD, DG} becomes {DG, PD}. This serves the
// list given to a waiter; the pending set merges duplicates itself.
ResourceTypes Distinct(const ResourceTypes& types) {
  mapset::Set<common::ResourceType> seen;
  ResourceTypes out;
  for (common::ResourceType type : types) {
    if (seen.Add(type) == 1) out.push_back(type);
  }
  return out;
}

std::string FormatStatus(const quorvex::Status& status) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::string("{Ready:") + flag(status.Ready) + " NeedReboot:" + flag(status.NeedReboot) +
         " ControllerAvailable:" + flag(status.ControllerAvailable) + "}";
}

}  // namespace

Option WithMaxTimeout(std::chrono::steady_clock::duration timeout) {
  return [timeout](ResourcesOrchestrator& o) { o.SetMaxTimeout(timeout); };
}

Option WithStreamRetryStep(std::chrono::steady_clock::duration step) {
  return [step](ResourcesOrchestrator& o) { o.SetStreamRetryStep(step); };
}

Option WithDisposePause(std::function<void()> pause) {
  return [pause = std::move(pause)](ResourcesOrchestrator& o) { o.SetDisposePause(pause); };
}

Option WithReceivePause(std::function<void(const quorvex::ResourceTypeList&)> pause) {
  return [pause = std::move(pause)](ResourcesOrchestrator& o) { o.SetReceivePause(pause); };
}

// The function must not be empty, as it is called without a check. Its bool answer is not used,
// because the fetch loop tests the token itself.
Option WithRetryPause(RetryPause pause) {
  return [pause = std::move(pause)](ResourcesOrchestrator& o) { o.SetRetryPause(pause); };
}

ResourcesOrchestrator::ResourcesOrchestrator(
    std::shared_ptr<quorvex::TolvaAPIClient> syncClient,
    std::shared_ptr<quorvex::TolvaAsyncAPIClient> asyncClient, notifier::Notifier& notifier,
    const std::vector<Option>& options)
    : syncClient_(std::move(syncClient)),
      asyncClient_(std::move(asyncClient)),
      etStore_(std::make_shared<resource::ExportTargetStore>(notifier)),
      rtStore_(std::make_shared<resource::RemoteTargetStore>(notifier)),
      cxStore_(std::make_shared<resource::ControllerStore>(notifier)),
      pdStore_(std::make_shared<resource::PhysicalDriveStore>(notifier)),
      dgStore_(std::make_shared<resource::DriveGroupStore>(notifier)),
      vdStore_(std::make_shared<resource::VirtualDriveStore>(notifier)),
      ccStore_(std::make_shared<resource::ConsistencyCheckStore>(notifier)),
      notifier_(&notifier) {
  Init("Orchestrator", [this](const services::Context& ctx) { doRun(ctx); });
  // Last, so that options override the members' default values; of two options for one setting the
  // later wins.
  for (const Option& option : options) option(*this);
}

void ResourcesOrchestrator::doRun(const services::Context& ctx) {
  log::Infof("[Orchestrator] Initializing thread");
  {
    // Requests are taken before the start-up pull begins: one made meanwhile leaves its token in
    // fetchChan_ until the fetch loop starts.
    std::lock_guard<std::mutex> lock(mu_);
    accepting_ = true;
  }
  // No deadline of its own: the start-up pull runs as long as the run does.
  if (common::Error err = refreshManagedResource(ctx, {})) {
    // A failed start-up pull is not queued again; the stores keep what they had until a request
    // brings the next pull.
    log::Warnf("[Orchestrator] Resource refresh failed during startup err: %s", err.Message());
  }
  {
    services::TaskGroup loops;
    loops.Go([this, ctx] { runReceive(ctx); });
    loops.Go([this, ctx] { runFetch(ctx); });
    // Both loops must be over before dispose, or a pass still running could fill a store again
    // after it was emptied.
    loops.Wait();
  }
  dispose();
  log::Infof("[Orchestrator] shutdown successfully");
}

void ResourcesOrchestrator::runReceive(const services::Context& ctx) {
  while (!ctx.Done()) {
    auto [queue, err] = getReceiveChan(ctx);
    if (err) {
      if (ctx.Done()) return;
      log::Errorf("[Orchestrator] failed to setup connection of tolva server");
      continue;
    }
    while (!ctx.Done()) {
      std::optional<quorvex::ResourceTypeList> types = services::Receive(*queue, ctx);
      if (!types) break;
      if (receivePause_) receivePause_(*types);
      // The waiter is dropped: it leaves the set once a pass completes it.
      NotifyAndWaitRefresh(*types);
    }
    if (ctx.Done()) return;
    log::Debugf(
        "[Orchestrator] the streaming channel has been closed; recheck the service status.");
  }
}

common::Result<std::shared_ptr<quorvex::ResourceTypeQueue>> ResourcesOrchestrator::getReceiveChan(
    const services::Context& ctx) {
  common::Error last;
  for (int attempt = 0; attempt < kStreamOpenAttempts; ++attempt) {
    auto [receiver, err] = asyncClient_->ListenResourceChange(ctx);
    if (!err) return {receiver(ctx), {}};
    last = err;
    // The last attempt is followed by a pause too, which spaces the cycles of runReceive: with the
    // default step of 3 s a failed cycle waits 0 + 3 + 6 = 9 s.
    if (ctx.WaitFor(attempt * streamRetryStep_)) break;  // cancelled while pausing
  }
  return {nullptr, last ? last : ctx.Err()};
}

void ResourcesOrchestrator::runFetch(const services::Context& ctx) {
  // Checked first: a queue hands out what it holds even to a cancelled token, and the token
  // left in fetchChan_ at the end of a run belongs to the next one.
  while (!ctx.Done() && services::Receive(fetchChan_, ctx)) {
    // A taken token always runs the whole round, even when the run ends meanwhile: the types
    // that the cut pass could not pull go back into the pending set for the next run.
    common::Error refusal = doRefreshResources(ctx);
    cleanupCompleteWaiter();
    // isFetching_ is still set here, so requests made during the pause put no token and cannot cut
    // it short.
    pauseAfterRefusal(ctx, refusal);
    triggerRefreshIfNeeded();
  }
}

void ResourcesOrchestrator::pauseAfterRefusal(const services::Context& ctx,
                                              const common::Error& refusal) {
  if (ctx.Done()) return;  // the stop cut the pass short: nothing was refused
  if (!refusal) {
    retryPauseNext_ = std::chrono::steady_clock::duration::zero();
    return;
  }
  // A refusing engine is pulled again only after a pause, or the loop would call it as fast
  // as it answers; one warning per streak keeps the log readable.
  if (retryPauseNext_ == std::chrono::steady_clock::duration::zero()) {
    log::Warnf("[Orchestrator] the engine refused a resource pull, retrying with pauses: %s",
               refusal.Message());
    retryPauseNext_ = kFirstRetryPause;
  }
  // This pass waits the stored pause and the next refusal gets the doubled one: 100, 200, 400,
  // 800, 1600, 3200 ms, then 5000, as 6400 exceeds the cap.
  std::chrono::steady_clock::duration pause = retryPauseNext_;
  retryPauseNext_ = std::min<std::chrono::steady_clock::duration>(2 * pause, kMaxRetryPause);
  retryPause_(ctx, pause);
}

common::Error ResourcesOrchestrator::doRefreshResources(const services::Context& ctx) {
  std::vector<WaiterRef> waiters;
  ResourceTypes types;
  {
    // Both lists are taken under one lock: a request made later goes whole to the next pass, so
    // its waiter is not completed by a snapshot older than the request. The waiters stay in the
    // set, because after a failed pull the next one must reach them again.
    std::lock_guard<std::mutex> lock(mu_);
    // A request without types wakes the loop too; its waiter stays registered and hears of the
    // next pull.
    if (needRefreshTypes_.Count() == 0) return {};
    waiters = updateWaiterSet_.List();
    types = needRefreshTypes_.List();
    needRefreshTypes_ = {};
  }
  bool wantSnapshot = false, wantStatus = false;
  for (common::ResourceType type : types) {
    if (IsSnapshotType(type)) wantSnapshot = true;
    if (type == common::TOLVA_SERVICE) wantStatus = true;
  }
  // Each error is written by one task and read after Wait, which also keeps the captured
  // references valid.
  common::Error snapshotErr, statusErr;
  services::TaskGroup pulls;
  if (wantSnapshot) {
    pulls.Go([&] {
      auto [pullCtx, cancel] = services::Context::WithTimeout(ctx, maxTimeout_);
      snapshotErr = refreshManagedResource(pullCtx, waiters);
      // A failed snapshot re-queues every type of the pass, the status included.
      if (snapshotErr) NotifyRefresh(types);
      cancel();
    });
  }
  if (wantStatus) {
    pulls.Go([&] {
      auto [pullCtx, cancel] = services::Context::WithTimeout(ctx, maxTimeout_);
      statusErr = refreshServiceStatus(pullCtx, waiters);
      // During a pass this puts no token, since isFetching_ is set; the type waits for
      // triggerRefreshIfNeeded, which comes after the pause.
      if (statusErr) NotifyRefresh(kStatusTypes);
      cancel();
    });
  }
  pulls.Wait();
  return snapshotErr ? snapshotErr : statusErr;
}

// One pull covers every kind in kSnapshotTypes, so a request for a single kind refreshes all the
// stores. On failure they keep the previous snapshot.
common::Error ResourcesOrchestrator::refreshManagedResource(const services::Context& ctx,
                                                            const std::vector<WaiterRef>& waiters) {
  auto [snapshot, err] = asyncClient_->GetManagedResources(ctx);
  if (err) {
    for (const WaiterRef& waiter : waiters) waiter->NotifyFailed(kSnapshotTypes);
    log::Debugf("[ResourceOrchestrator] RefreshManagedResource failed: %v ", err);
    return err;
  }
  log::Debugf(
      "[ResourceOrchestrator] RefreshManagedResource successful: pd: %d, dg: %d, vd: %d, cx: "
      "%d, et: %d, rt: %d",
      snapshot.Pds.size(), snapshot.Dgs.size(), snapshot.Vds.size(), snapshot.Cxs.size(),
      snapshot.Ets.size(), snapshot.Rts.size());
  if (etStore_->Update(snapshot.Ets)) notifier_->NotifyResourceChanged(common::TOLVA_ET);
  if (rtStore_->Update(snapshot.Rts)) notifier_->NotifyResourceChanged(common::TOLVA_RT);
  if (cxStore_->Update(snapshot.Cxs)) notifier_->NotifyResourceChanged(common::TOLVA_CX);
  if (pdStore_->Update(snapshot.Pds)) notifier_->NotifyResourceChanged(common::TOLVA_PD);
  if (dgStore_->Update(snapshot.Dgs)) notifier_->NotifyResourceChanged(common::TOLVA_DG);
  if (vdStore_->Update(snapshot.Vds)) notifier_->NotifyResourceChanged(common::TOLVA_VD);
  if (ccStore_->Update(snapshot.CcInfo)) notifier_->NotifyResourceChanged(common::TOLVA_CC);
  // After all the updates: a caller woken by its waiter must find the new data in the stores.
  for (const WaiterRef& waiter : waiters) waiter->NotifySuccess(kSnapshotTypes);
  return {};
}

// The status goes to the log and to no store; a waiter learns just that the engine answered.
common::Error ResourcesOrchestrator::refreshServiceStatus(const services::Context& ctx,
                                                          const std::vector<WaiterRef>& waiters) {
  auto [status, err] = syncClient_->GetStatus(ctx);
  if (err) {
    for (const WaiterRef& waiter : waiters) waiter->NotifyFailed(kStatusTypes);
    log::Debugf("[ResourceOrchestrator] RefreshServiceStatus failed: %v ", err);
    return err;
  }
  log::Debugf("[ResourceOrchestrator] refreshServiceStatus: notify success");
  for (const WaiterRef& waiter : waiters) waiter->NotifySuccess(kStatusTypes);
  log::Debugf("[ResourceOrchestrator] RefreshServiceStatus: %s", FormatStatus(status));
  return {};
}

void ResourcesOrchestrator::cleanupCompleteWaiter() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<WaiterRef> done;
  updateWaiterSet_.Range([&](const WaiterRef& waiter) {
    if (waiter->IsDone()) done.push_back(waiter);
    return true;
  });
  for (const WaiterRef& waiter : done) updateWaiterSet_.Remove(waiter);
}

bool ResourcesOrchestrator::triggerRefreshIfNeeded() {
  // The check and the clearing share one hold of mu_. Otherwise a request could add its types
  // after the check, find the flag still set and put no token, and its types would wait until
  // another request came.
  std::lock_guard<std::mutex> lock(mu_);
  if (accepting_ && needRefreshTypes_.Count() > 0) {
    fetchChan_.TryPut({});  // isFetching_ stays set: the next pass follows at once
    return true;
  }
  isFetching_.store(false);
  return false;
}

void ResourcesOrchestrator::dispose() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Refuse first, then cancel: a request can no longer slip in between and leave a waiter
    // that no pass and no stop would ever complete.
    accepting_ = false;
    // needRefreshTypes_ and a token in fetchChan_ are left alone, and the next run serves them.
    updateWaiterSet_.Range([](const WaiterRef& waiter) {
      waiter->NotifyCancel();
      return true;
    });
    updateWaiterSet_ = {};
  }
  // Outside mu_, which is not recursive: the function may call request methods that lock it.
  if (disposePause_) disposePause_();
  etStore_->Dispose();
  rtStore_->Dispose();
  pdStore_->Dispose();
  cxStore_->Dispose();
  dgStore_->Dispose();
  vdStore_->Dispose();
  ccStore_->Dispose();
}

// Call with mu_ held and accepting_ true. logLine is itself the format string, so it must hold no
// percent sign.
void ResourcesOrchestrator::requestLocked(const ResourceTypes& types, const WaiterRef& waiter,
                                          const char* logLine) {
  needRefreshTypes_.AddRange(types.begin(), types.end());
  if (waiter) updateWaiterSet_.Add(waiter);
  bool idle = false;
  if (isFetching_.compare_exchange_strong(idle, true)) {
    log::Debugf(logLine);
    fetchChan_.TryPut({});
  }
}

// Also called by the pulls of a pass to put failed types back, which is why they run without mu_.
common::Error ResourcesOrchestrator::NotifyRefresh(const ResourceTypes& types) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!accepting_) return errServiceNotRunning;
  requestLocked(types, nullptr, "[ResourceOrchestrator] NotifyRefresh: found changed.");
  return {};
}

common::Result<std::shared_ptr<ResultWaiter>> ResourcesOrchestrator::NotifyAndWaitRefresh(
    const ResourceTypes& types) {
  // accepting_ is checked and the waiter registered under one lock, so a stop either refuses the
  // request or finds the waiter and cancels it.
  std::lock_guard<std::mutex> lock(mu_);
  if (!accepting_) return {nullptr, common::NewError("the resource orchestrator is not running")};
  auto waiter = NewDefaultUpdateWaiter(Distinct(types));
  requestLocked(types, waiter, "[ResourceOrchestrator] NotifyAndWaitRefresh: found changed.");
  return {waiter, {}};
}

common::Result<std::shared_ptr<ResultWaiter>>
ResourcesOrchestrator::NotifyAndWaitRefreshWithTimeout(std::chrono::steady_clock::duration timeout,
                                                       const ResourceTypes& types) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!accepting_) return {nullptr, common::NewError("the resource orchestrator is not running")};
  auto waiter = NewTimeoutUpdateWaiter(timeout, Distinct(types));
  requestLocked(types, waiter, "[ResourceOrchestrator] NotifyAndWaitRefresh: found changed.");
  return {waiter, {}};
}

common::Error ResourcesOrchestrator::TryRefreshResource(const services::Context& ctx) {
  // Runs on the caller's thread, past the pending set: it works while the service is stopped too,
  // and a failure is neither re-queued nor followed by a pause. maxTimeout_ does not apply, so the
  // caller's token has to set any limit.
  return refreshManagedResource(ctx, {});
}

}  // namespace tolvamgr::raid
