/*
 * Runs a background thread that pushes resource changes to listening streams once per pass, and
 * answers stream and snapshot requests. mutex_ guards running_, accepting_ and the thread's start
 * and stop; wake_mutex_ guards stop_requested_ and is taken second where both are held.
 * CloseStreams comes before the server's own shutdown, and Shutdown then ends the thread.
 */
#include "engine/api/async_api_service.h"

#include <utility>

#include "common/bug_check.h"
#include "engine/api/method_dispatch.h"
#include "engine/api/resource_update_reactor.h"
#include "engine/api/snapshot_operations.h"

namespace tolva {

TolvaAsyncAPIService::TolvaAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                           std::shared_ptr<TolvaService> service,
                                           std::chrono::milliseconds pass_interval)
    : notifier_(std::move(notifier)), service_(std::move(service)), pass_interval_(pass_interval) {}

TolvaAsyncAPIService::~TolvaAsyncAPIService() {
  Shutdown();
}

int TolvaAsyncAPIService::Initialize() {
  std::lock_guard lock(mutex_);
  if (running_) BugCheckAndExit("TolvaAsyncAPIService::Initialize", __LINE__);
  running_ = true;
  accepting_ = true;
  {
    std::lock_guard wake_lock(wake_mutex_);
    // Cleared so that the thread can be started again after a Shutdown.
    stop_requested_ = false;
  }
  thread_ = std::thread([this] { NotifierThread(); });
  return 0;
}

void TolvaAsyncAPIService::Shutdown() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  {
    std::lock_guard wake_lock(wake_mutex_);
    // Set under wake_mutex_, so the thread cannot miss it between testing the flag and starting to
    // wait.
    stop_requested_ = true;
  }
  wake_.notify_all();
  // Joined with mutex_ held, so NotifierThread must not take mutex_, or this would deadlock.
  thread_.join();
}

void TolvaAsyncAPIService::CloseStreams() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  notifier_->CloseListeners();
}

void TolvaAsyncAPIService::NotifierThread() {
  std::unique_lock wake_lock(wake_mutex_);
  while (!stop_requested_) {
    // Released during the pass, so Shutdown can set the flag without waiting for a delivery.
    wake_lock.unlock();
    PushResourceChanges(*notifier_);
    wake_lock.lock();
    wake_.wait_for(wake_lock, pass_interval_, [this] { return stop_requested_; });
  }
}

grpc::ServerWriteReactor<tvapi::ResourceChangeInfo>* TolvaAsyncAPIService::ListenResourceChange(
    grpc::CallbackServerContext* context, const tvapi::Void* request) {
  // Holding the mutex through Listen means a stream is either registered before CloseStreams
  // closes the listeners or refused after it.
  std::lock_guard lock(mutex_);
  if (!accepting_) return new ResourceUpdateAbortReactor("service is closing");
  auto* reactor = new ResourceUpdateReactor(context);
  reactor->Listen(notifier_);
  return reactor;
}

grpc::ServerUnaryReactor* TolvaAsyncAPIService::ManagedResources(
    grpc::CallbackServerContext* context, const tvapi::Void* request,
    tvapi::ManagedResourcesInfo* reply) {
  // Under the service mutex, without the activation guard.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(Dispatch(service_, Prologue::kMutex, [&](ServiceViews& views) {
    return SnapshotOperations(views).ManagedResources(reply);
  }));
  return reactor;
}

}  // namespace tolva
