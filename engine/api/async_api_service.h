// The asynchronous service: the change stream and the resource snapshot,
// both in gRPC's callback form, and the notifier thread that feeds the
// stream.

#ifndef TOLVA_ENGINE_API_ASYNC_API_SERVICE_H_
#define TOLVA_ENGINE_API_ASYNC_API_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/notifier/resource_update_notifier.h"
#include "proto/control_server.h"

namespace tolva {

class TolvaService;

class TolvaAsyncAPIService : public tvapi::AsyncApiCallbackService {
 public:
  // `pass_interval` is the pause between two delivery passes (one second;
  // tests shorten it).
  TolvaAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                       std::shared_ptr<TolvaService> service,
                       std::chrono::milliseconds pass_interval = std::chrono::seconds(1));
  // Shutdown must have been called: the thread must not outlive the object.
  ~TolvaAsyncAPIService() override;

  // Starts the notifier thread and accepts streams; 0. A second call is a
  // programming error and ends the process.
  int Initialize();
  // Stops and joins the notifier thread (it wakes at once, no full pause).
  void Shutdown();
  // Refuses new streams and finishes the open ones with 10 (ABORTED)
  // "service is closing", so that the server's shut-down does not wait on
  // streams that never end by themselves.
  void CloseStreams();

  grpc::ServerWriteReactor<tvapi::ResourceChangeInfo>* ListenResourceChange(
      grpc::CallbackServerContext* context, const tvapi::Void* request) override;
  grpc::ServerUnaryReactor* ManagedResources(grpc::CallbackServerContext* context,
                                             const tvapi::Void* request,
                                             tvapi::ManagedResourcesInfo* reply) override;

 private:
  void NotifierThread();

  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  const std::shared_ptr<TolvaService> service_;
  const std::chrono::milliseconds pass_interval_;
  std::thread thread_;
  bool running_ = false;
  bool accepting_ = false;
  std::mutex mutex_;
  // Wakes the notifier thread's pause when it must stop.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_ASYNC_API_SERVICE_H_
