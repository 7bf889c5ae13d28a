/*
 * Runs an in-process gRPC server whose answers come from scripts instead of generated service
 * code. Service picks a reactor by path: one for the change stream, one for other known methods,
 * one that refuses the rest. Reactors live on the heap, delete themselves in OnDone, and call back
 * into the server to record requests and take answers. The server's mutex_ guards scripts,
 * records, held calls and the set of streams; each stream has its own mutex_ for its write queue.
 * The server's lock is taken before a stream's, so a stream must not call the server while holding
 * its own.
 */
#include "mgr/internal/quorvex/testing/fake_engine_server.h"

#include <stdexcept>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

namespace tolvamgr::quorvex::testing {

namespace {

constexpr const char* kPublicPrefix = "/tvapi.TolvaAPIPublic/";
constexpr const char* kAsyncPrefix = "/tvapi.TolvaAsyncAPI/";
constexpr const char* kStreamMethod = "ListenResourceChange";

// A buffer may be split over several slices, which are joined here. If it cannot be dumped the
// result is empty, which is also how an empty message looks.
std::string BytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The slice takes its own copy of the bytes, so the string may go away before the write completes.
grpc::ByteBuffer BufferOf(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// The method's name without its service, or empty for a service the engine does not have.
std::string MethodName(const std::string& path) {
  for (const std::string prefix : {kPublicPrefix, kAsyncPrefix}) {
    // rfind with position 0 matches only at the start: "/tvapi.TolvaAPIPublic/Version" gives
    // "Version". The service is lost here, so a method name present in both services would share
    // one script and one record.
    if (path.rfind(prefix, 0) == 0) return path.substr(prefix.size());
  }
  return {};
}

// Ends a call to an unknown service without reading its request. Finish must still be called,
// since OnDone, which frees the reactor, comes only after it.
class RefuseReactor : public grpc::ServerGenericBidiReactor {
 public:
  RefuseReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service")); }
  void OnDone() override { delete this; }
};

}  // namespace

// One unary call: reads the request, then answers at once or, while its method is held, when
// the test releases it.
class FakeEngineServer::UnaryReactor : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(FakeEngineServer* server, std::string method)
      : server_(server), method_(std::move(method)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    Answer answer;
    // When Admit returns false the call is already in held_calls_ and another thread may be
    // finishing it, so nothing may touch this reactor afterwards.
    if (server_->Admit(method_, BytesOf(request_), this, &answer)) Reply(answer);
  }

  void Reply(const Answer& answer) {
    if (!answer.status.ok()) {
      Finish(answer.status);
      return;
    }
    reply_ = BufferOf(answer.reply);
    // The write is asynchronous and reads from reply_ until it completes, so the buffer is a
    // member and not a local.
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnCancel() override {
    // Release, Stop and a cancellation can compete for a held call. Whoever removes it from
    // held_calls_ under the server's lock finishes it, so Finish is called once. A call no longer
    // held is being answered elsewhere and is not counted as cancelled.
    if (server_->Unhold(this)) {
      server_->CountCancelled(method_);
      Finish(grpc::Status::CANCELLED);
    }
  }
  void OnDone() override { delete this; }

  const std::string& method() const { return method_; }

 private:
  FakeEngineServer* const server_;
  const std::string method_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

// One change stream: writes what the test pushes, one write in flight at a time.
class FakeEngineServer::StreamReactor : public grpc::ServerGenericBidiReactor {
 public:
  explicit StreamReactor(FakeEngineServer* server) : server_(server) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      std::lock_guard lock(mutex_);
      FinishOnce(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    // A scripted error refuses the stream; any other answer opens it.
    Answer answer = server_->TakeAnswer(kStreamMethod, BytesOf(request_));
    if (!answer.status.ok()) {
      std::lock_guard lock(mutex_);
      FinishOnce(answer.status);
      return;
    }
    // Called without this stream's mutex_, to keep the lock order. Only from here on does the
    // stream receive pushes; messages pushed earlier are not replayed to it.
    server_->StreamOpened(this);
  }

  void Push(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (!alive_ || closing_) return;
    queue_.push_back(BufferOf(bytes));
    // gRPC allows one outstanding write per stream. Push A, then B: A is written at once, B waits
    // in the queue, and OnWriteDone for A starts B.
    if (!writing_) WriteNext();
  }

  // Ends the stream once what was pushed is written.
  void Close(grpc::Status status) {
    std::lock_guard lock(mutex_);
    if (!alive_) return;
    if (writing_) {
      // From now on Push drops its messages, so the queue can only drain; OnWriteDone finishes
      // with this status once it is empty.
      closing_ = true;
      close_status_ = std::move(status);
      return;
    }
    FinishOnce(std::move(status));
  }

  // Unlike Close, does not wait for the queue: messages not yet handed to gRPC are dropped.
  void CloseNow(grpc::Status status) {
    std::lock_guard lock(mutex_);
    FinishOnce(std::move(status));
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (!ok) {
      FinishOnce(grpc::Status(grpc::StatusCode::ABORTED, "client gone"));
      return;
    }
    // The front buffer had to stay until now because gRPC was still reading it. It is removed even
    // if the stream was finished meanwhile, but then no new write may start.
    queue_.pop_front();
    if (!alive_) return;
    if (!queue_.empty()) {
      WriteNext();
    } else if (closing_) {
      FinishOnce(close_status_);
    }
  }

  void OnCancel() override {
    std::lock_guard lock(mutex_);
    FinishOnce(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // Leaves the server's set before the delete. Push, CloseStreams and Stop walk that set under
    // the server's lock, so the pointers they find there are still alive.
    server_->StreamDone(this);
    delete this;
  }

 private:
  // Requires mutex_ and a non-empty queue; the front is the write in flight.
  void WriteNext() {
    writing_ = true;
    // Appending to a deque does not move its elements, so this address stays valid while further
    // messages are queued.
    StartWrite(&queue_.front());
  }
  // Requires mutex_. Write failure, cancellation and the close calls may each try to end the
  // stream; alive_ lets the first one through, as Finish may be called only once.
  void FinishOnce(grpc::Status status) {
    if (!alive_) return;
    alive_ = false;
    Finish(std::move(status));
  }

  FakeEngineServer* const server_;
  grpc::ByteBuffer request_;
  std::mutex mutex_;
  std::deque<grpc::ByteBuffer> queue_;
  bool writing_ = false;
  bool alive_ = true;
  bool closing_ = false;
  grpc::Status close_status_;
};

class FakeEngineServer::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeEngineServer* server) : server_(server) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    std::string method = MethodName(ctx->method());
    if (method.empty()) return new RefuseReactor();
    // Compares the full path, so the same method name under the public service would be handled as
    // a unary call.
    if (ctx->method() == std::string(kAsyncPrefix) + kStreamMethod)
      return new StreamReactor(server_);
    return new UnaryReactor(server_, method);
  }

 private:
  FakeEngineServer* const server_;
};

FakeEngineServer::FakeEngineServer() = default;

FakeEngineServer::FakeEngineServer(int port) : port_(port) {}

FakeEngineServer::~FakeEngineServer() {
  Stop();
}

void FakeEngineServer::Start(std::shared_ptr<grpc::ServerCredentials> credentials) {
  if (running()) return;
  // Start without credentials keeps the earlier ones, so a server once started with TLS restarts
  // with TLS.
  if (credentials) credentials_ = std::move(credentials);
  auto service = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_),
                           credentials_ ? credentials_ : grpc::InsecureServerCredentials(),
                           &selected);
  builder.RegisterCallbackGenericService(service.get());
  auto server = builder.BuildAndStart();
  if (!server || selected == 0) {
    throw std::runtime_error("the fake engine cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  std::lock_guard lock(mutex_);
  // Port 0 asks the system for a free port. If it selects 40123, port_ becomes 40123 and the next
  // Start listens there again. A failed start throws before this point and leaves port_ unchanged.
  port_ = selected;
  service_ = std::move(service);
  server_ = std::move(server);
}

void FakeEngineServer::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(mutex_);
    if (!server_) return;
    server = std::move(server_);
    const grpc::Status gone(grpc::StatusCode::UNAVAILABLE, "the engine stopped");
    for (StreamReactor* stream : streams_) stream->CloseNow(gone);
    for (auto& [method, call] : held_calls_) call->Reply(Answer{gone, {}});
    held_calls_.clear();
  }
  // Runs without mutex_ because the reactors' callbacks need it to finish, StreamDone among them;
  // holding it would block the shutdown. Calls still open after two seconds are cancelled by gRPC.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  server.reset();
  std::lock_guard lock(mutex_);
  // The service is registered by plain pointer, so it must outlive the server and goes last.
  service_.reset();
  changed_.notify_all();
}

bool FakeEngineServer::running() const {
  std::lock_guard lock(mutex_);
  return server_ != nullptr;
}

std::string FakeEngineServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void FakeEngineServer::SetReply(const std::string& method, const google::protobuf::Message& reply) {
  std::lock_guard lock(mutex_);
  standing_[method] = Answer{grpc::Status::OK, reply.SerializeAsString()};
}

void FakeEngineServer::SetError(const std::string& method, grpc::StatusCode code,
                                const std::string& message) {
  std::lock_guard lock(mutex_);
  standing_[method] = Answer{grpc::Status(code, message), {}};
}

void FakeEngineServer::QueueReply(const std::string& method,
                                  const google::protobuf::Message& reply) {
  std::lock_guard lock(mutex_);
  queued_[method].push_back(Answer{grpc::Status::OK, reply.SerializeAsString()});
}

void FakeEngineServer::QueueError(const std::string& method, grpc::StatusCode code,
                                  const std::string& message) {
  std::lock_guard lock(mutex_);
  queued_[method].push_back(Answer{grpc::Status(code, message), {}});
}

void FakeEngineServer::ClearAnswers() {
  std::lock_guard lock(mutex_);
  standing_.clear();
  queued_.clear();
}

void FakeEngineServer::Hold(const std::string& method) {
  std::lock_guard lock(mutex_);
  held_methods_.insert(method);
}

void FakeEngineServer::Release(const std::string& method) {
  std::lock_guard lock(mutex_);
  held_methods_.erase(method);
  auto [begin, end] = held_calls_.equal_range(method);
  // Answers are chosen now, not when the calls arrived, so scripts set during the hold count.
  // Calls of one method are visited in arrival order: with two held and one answer queued, the
  // first gets the queued answer and the second the standing one.
  for (auto it = begin; it != end; ++it) it->second->Reply(NextAnswer(method));
  held_calls_.erase(begin, end);
}

std::vector<std::string> FakeEngineServer::Requests(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(method);
  return it == requests_.end() ? std::vector<std::string>() : it->second;
}

int FakeEngineServer::Calls(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(method);
  return it == requests_.end() ? 0 : static_cast<int>(it->second.size());
}

bool FakeEngineServer::WaitForCalls(const std::string& method, int n,
                                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts requests received, not answered, so a held call already satisfies the wait.
  return changed_.wait_for(lock, limit, [&] {
    auto it = requests_.find(method);
    return it != requests_.end() && static_cast<int>(it->second.size()) >= n;
  });
}

int FakeEngineServer::Cancelled(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = cancelled_.find(method);
  return it == cancelled_.end() ? 0 : it->second;
}

bool FakeEngineServer::WaitForCancelled(const std::string& method, int n,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto it = cancelled_.find(method);
    return it != cancelled_.end() && it->second >= n;
  });
}

int FakeEngineServer::OpenStreams() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(streams_.size());
}

bool FakeEngineServer::WaitForStreams(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // A stream is counted until its OnDone has run, so the number falls some time after CloseStreams
  // returns.
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(streams_.size()) == n; });
}

void FakeEngineServer::Push(const tvapi::ResourceChangeInfo& info) {
  std::string bytes = info.SerializeAsString();
  std::lock_guard lock(mutex_);
  // The server's lock is kept over the whole loop, so concurrent pushes reach all streams in the
  // same order.
  for (StreamReactor* stream : streams_) stream->Push(bytes);
}

void FakeEngineServer::PushTypes(const std::vector<int>& types) {
  tvapi::ResourceChangeInfo info;
  for (int type : types) info.add_types(static_cast<tvapi::ResourceType>(type));
  Push(info);
}

void FakeEngineServer::CloseStreams(grpc::Status status) {
  std::lock_guard lock(mutex_);
  for (StreamReactor* stream : streams_) stream->Close(status);
}

FakeEngineServer::Answer FakeEngineServer::NextAnswer(const std::string& method) {
  auto queued = queued_.find(method);
  if (queued != queued_.end() && !queued->second.empty()) {
    Answer answer = std::move(queued->second.front());
    queued->second.pop_front();
    return answer;
  }
  auto standing = standing_.find(method);
  return standing != standing_.end() ? standing->second : Answer{};
}

FakeEngineServer::Answer FakeEngineServer::TakeAnswer(const std::string& method,
                                                      const std::string& request) {
  std::lock_guard lock(mutex_);
  requests_[method].push_back(request);
  changed_.notify_all();
  return NextAnswer(method);
}

bool FakeEngineServer::Admit(const std::string& method, const std::string& request,
                             UnaryReactor* call, Answer* answer) {
  std::lock_guard lock(mutex_);
  requests_[method].push_back(request);
  // The waiter cannot proceed until the lock is released, by which time a held call is in
  // held_calls_. WaitForCalls followed by Release therefore finds the call.
  changed_.notify_all();
  if (held_methods_.count(method) != 0) {
    held_calls_.emplace(method, call);
    return false;
  }
  *answer = NextAnswer(method);
  return true;
}

bool FakeEngineServer::Unhold(UnaryReactor* call) {
  std::lock_guard lock(mutex_);
  auto [begin, end] = held_calls_.equal_range(call->method());
  for (auto it = begin; it != end; ++it) {
    if (it->second == call) {
      held_calls_.erase(it);
      return true;
    }
  }
  return false;
}

void FakeEngineServer::CountCancelled(const std::string& method) {
  std::lock_guard lock(mutex_);
  ++cancelled_[method];
  changed_.notify_all();
}

void FakeEngineServer::StreamOpened(StreamReactor* stream) {
  std::lock_guard lock(mutex_);
  streams_.insert(stream);
  changed_.notify_all();
}

void FakeEngineServer::StreamDone(StreamReactor* stream) {
  std::lock_guard lock(mutex_);
  streams_.erase(stream);
  changed_.notify_all();
}

}  // namespace tolvamgr::quorvex::testing
