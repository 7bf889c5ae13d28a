// The server side of one change stream (ListenResourceChange).

#ifndef TOLVA_ENGINE_API_RESOURCE_UPDATE_REACTOR_H_
#define TOLVA_ENGINE_API_RESOURCE_UPDATE_REACTOR_H_

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "engine/notifier/resource_update_notifier.h"
#include "tolvaapi_async.pb.h"

namespace tolva {

// Listens to the notifier and writes what it receives to its client, one
// write in flight at a time; the rest waits in its own queue, so a slow
// client delays only itself. A client that lets kMaxQueued messages pile up
// is not reading: its stream is finished with 8 (RESOURCE_EXHAUSTED) "client
// falls behind" and its queue dropped, so a stuck peer cannot hold the
// engine's memory; it reconnects and re-reads everything. Deletes itself when
// gRPC is done with it.
class ResourceUpdateReactor : public grpc::ServerWriteReactor<tvapi::ResourceChangeInfo>,
                              public ResourceUpdateListener {
 public:
  // At one message a delivery pass, several minutes of changes.
  static constexpr size_t kMaxQueued = 256;

  explicit ResourceUpdateReactor(grpc::CallbackServerContext* context);

  // Registers with `notifier` (leaving the one it listened to before).
  void Listen(std::shared_ptr<ResourceUpdateNotifier> notifier);

  // ResourceUpdateListener
  void OnResourceChange(tvapi::ResourceChangeInfo info) override;
  void Cancel() override;
  // Finishes the stream with 10 (ABORTED) "service is closing".
  void Close() override;

  // grpc::ServerWriteReactor
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;
  void OnSendInitialMetadataDone(bool ok) override {}

 private:
  // Requires mutex_ held and the queue not empty.
  void WriteNext();
  // Finishes the stream once; requires mutex_ held.
  void FinishOnce(grpc::Status status);

  grpc::CallbackServerContext* const context_;
  bool writing_ = false;
  bool alive_ = true;
  std::mutex mutex_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::deque<tvapi::ResourceChangeInfo> queue_;  // front: the write in flight
};

// Ends its stream at once with 10 (ABORTED) and its text; the client gets
// no message.
class ResourceUpdateAbortReactor : public grpc::ServerWriteReactor<tvapi::ResourceChangeInfo> {
 public:
  explicit ResourceUpdateAbortReactor(const std::string& text);
  void OnDone() override { delete this; }
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_RESOURCE_UPDATE_REACTOR_H_
