/*
 * Turns the engine's change stream into a queue of resource kinds and fetches the full resource
 * snapshot with one call. ListenResourceChange waits for the channel, opens a ChangeStream and
 * hands back a receiver; running that starts a detached thread, which filters each message into
 * the queue and closes it at the end. Receiver and thread share the stream, so it lives until both
 * let go.
 */
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include "mgr/internal/quorvex/connection_wrapper.h"
#include "mgr/internal/quorvex/snapshot_conversion.h"
#include "tolvaapi_async_service.grpc.pb.h"

namespace tolvamgr::quorvex {

namespace {

using AsyncStub = tvapi::TolvaAsyncAPI::Stub;

// One open change stream. The call context outlives the reader; the stream is cancelled when
// the token it was opened under ends.
class ChangeStream {
 public:
  ChangeStream(AsyncStub& stub, const services::Context& ctx) {
    // gRPC is given a wall-clock deadline while the token keeps a steady one, so the time left is
    // carried over: 300 ms left becomes system now plus 300 ms. The maximum means no deadline.
    if (ctx.Deadline() != services::SteadyTime::max()) {
      call_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             ctx.Deadline() - std::chrono::steady_clock::now()));
    }
    // If the token has already stopped, this cancels at once, on the constructing thread.
    on_open_stop_.emplace(ctx.Token(), Cancel{&call_});
    reader_ = stub.ListenResourceChange(&call_, tvapi::Void());
  }
  ~ChangeStream() { Finish(); }

  // Only the first caller reads the stream.
  bool Claim() { return !claimed_.exchange(true); }

  // The receiving task: reads until the stream or `ctx` ends and hands every list over,
  // waiting for room while the consumer is behind, so no list is lost.
  void Receive(const services::Context& ctx, ResourceTypeQueue& queue) {
    // The receiver may run under another token than the open did, so this one needs its own
    // callback.
    std::stop_callback<Cancel> on_stop(ctx.Token(), Cancel{&call_});
    // A passing deadline requests no stop: a watcher ends the read then.
    auto [watched, stop_watching] = services::Context::WithCancel(ctx);
    std::thread deadline_watch;
    if (ctx.Deadline() != services::SteadyTime::max()) {
      deadline_watch = std::thread([this, watched = watched] {
        watched.Wait();
        call_.TryCancel();
      });
    }
    tvapi::ResourceChangeInfo info;
    while (!ctx.Done() && reader_->Read(&info)) {
      if (!services::Send(queue, KeptResourceTypes(info), ctx)) break;
    }
    // Releases the watcher when the stream ended first; the join would otherwise last until the
    // deadline.
    stop_watching();
    if (deadline_watch.joinable()) deadline_watch.join();
    Finish();
    queue.Close();
  }

 private:
  struct Cancel {
    grpc::ClientContext* call;
    void operator()() const { call->TryCancel(); }
  };

  void Finish() {
    if (finished_.exchange(true)) return;
    // Cancelling first keeps Finish from waiting on an engine that is still streaming.
    call_.TryCancel();
    reader_->Finish();
  }

  grpc::ClientContext call_;
  std::optional<std::stop_callback<Cancel>> on_open_stop_;
  std::unique_ptr<grpc::ClientReader<tvapi::ResourceChangeInfo>> reader_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> finished_{false};
};

class TolvaAsyncAPIWinClient : public TolvaAsyncAPIClient {
 public:
  explicit TolvaAsyncAPIWinClient(std::shared_ptr<grpc::Channel> conn)
      : conn_(conn), client_(std::move(conn)) {}

  common::Result<StreamReceiver> ListenResourceChange(const services::Context& ctx) override {
    if (ctx.Done()) return {{}, ctx.Err()};
    if (!conn_->WaitForConnected(std::chrono::system_clock::now() + kStreamConnectWait)) {
      return {{},
              TransportError(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                          "the engine's channel did not connect"))};
    }
    auto stream = std::make_shared<ChangeStream>(client_, ctx);
    StreamReceiver receiver = [stream](const services::Context& task_ctx) {
      auto queue = std::make_shared<ResourceTypeQueue>(kResourceTypeQueueSize);
      // A second run of the same receiver gets a closed queue, as the reader allows one reading
      // task.
      if (!stream->Claim()) {
        queue->Close();
        return queue;
      }
      // The thread holds its own share of stream and queue, so it can outlast the client.
      std::thread([stream, queue, task_ctx] { stream->Receive(task_ctx, *queue); }).detach();
      return queue;
    };
    return {std::move(receiver), {}};
  }

  common::Result<ManagedResources> GetManagedResources(const services::Context& ctx) override {
    grpc::ClientContext call;
    CallBinding binding(ctx, &call);
    tvapi::ManagedResourcesInfo info;
    grpc::Status status = client_.ManagedResources(&call, tvapi::Void(), &info);
    if (!status.ok()) return {{}, TransportError(status)};
    return {ConvertManagedResources(info), {}};
  }

 private:
  // Must stay declared before client_: the constructor copies conn here, then moves it into the
  // stub.
  std::shared_ptr<grpc::Channel> conn_;
  AsyncStub client_;
};

}  // namespace

std::shared_ptr<TolvaAsyncAPIClient> NewTolvaAsyncAPIClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_shared<TolvaAsyncAPIWinClient>(std::move(conn));
}

}  // namespace tolvamgr::quorvex
