// A stand-in engine for tests: a real gRPC server on 127.0.0.1 that answers every method of the
// control API's public and async services as a test scripts it, records each request, and
// serves the change stream, into which the test pushes messages and which it can close. It can
// be stopped and started again on the same port, as an engine restart looks to a client.
//
// A method answers, in this order: the next queued answer, else its standing answer, else an
// empty reply. Methods are named without their service ("Version", "ManagedResources").
//
//   FakeEngineServer engine;
//   engine.Start();
//   auto conn = quorvex::DialEngine(engine.address(), "").value;
//   engine.SetReply("ManagedResources", snapshot);
//   ... open the stream through the async client ...
//   engine.WaitForStreams(1);
//   engine.PushTypes({tvapi::TOLVA_DG});
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_TESTING_FAKE_ENGINE_SERVER_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_TESTING_FAKE_ENGINE_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "tolvaapi_async.pb.h"

namespace tolvamgr::quorvex::testing {

class FakeEngineServer {
 public:
  // What one call answers: a status and, when it is OK, the reply's encoding.
  struct Answer {
    grpc::Status status;
    std::string reply;
  };

  FakeEngineServer();
  // Serves on `port` of 127.0.0.1 from the first start: where a client with a fixed target
  // (the manager process) dials.
  explicit FakeEngineServer(int port);
  ~FakeEngineServer();
  FakeEngineServer(const FakeEngineServer&) = delete;
  FakeEngineServer& operator=(const FakeEngineServer&) = delete;

  // Serves on 127.0.0.1: a free port the first time, the same port on every restart. TLS with
  // `credentials` when given (kept for restarts), plaintext otherwise.
  void Start(std::shared_ptr<grpc::ServerCredentials> credentials = nullptr);
  // Ends every open stream with 14 (UNAVAILABLE), answers held calls the same way and shuts the
  // server down, as a stopped engine looks. Scripts and records stay.
  void Stop();
  bool running() const;
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

  // Every call of `method` answers `reply` (or fails with the status) from now on.
  void SetReply(const std::string& method, const google::protobuf::Message& reply);
  void SetError(const std::string& method, grpc::StatusCode code, const std::string& message);
  // The next call of `method` answers this, before the standing answer; queued answers are
  // taken in order.
  void QueueReply(const std::string& method, const google::protobuf::Message& reply);
  void QueueError(const std::string& method, grpc::StatusCode code, const std::string& message);
  // Back to the empty reply for every method.
  void ClearAnswers();

  // Calls of `method` wait unanswered until Release (or until their caller gives up).
  void Hold(const std::string& method);
  void Release(const std::string& method);

  // The requests `method` received, oldest first.
  std::vector<std::string> Requests(const std::string& method) const;
  template <typename M>
  std::vector<M> RequestsAs(const std::string& method) const {
    std::vector<M> out;
    for (const std::string& bytes : Requests(method)) {
      M m;
      m.ParseFromString(bytes);
      out.push_back(std::move(m));
    }
    return out;
  }
  int Calls(const std::string& method) const;
  // Waits (bounded) until `method` has been called `n` times in all.
  bool WaitForCalls(const std::string& method, int n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Calls of `method` whose caller cancelled them (held calls, mostly).
  int Cancelled(const std::string& method) const;
  bool WaitForCancelled(const std::string& method, int n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Change streams open now, and a bounded wait until exactly `n` are.
  int OpenStreams() const;
  bool WaitForStreams(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Writes the message to every open stream, after whatever was pushed before.
  void Push(const tvapi::ResourceChangeInfo& info);
  void PushTypes(const std::vector<int>& types);
  // Ends every open stream with `status` once what was pushed has been written.
  void CloseStreams(grpc::Status status = grpc::Status::OK);

 private:
  class Service;
  class UnaryReactor;
  class StreamReactor;

  // Records the request of one call of `method` and takes its answer.
  Answer TakeAnswer(const std::string& method, const std::string& request);
  // The same for a unary call; false when the method is held and the call now waits.
  bool Admit(const std::string& method, const std::string& request, UnaryReactor* call,
             Answer* answer);
  // Requires mutex_.
  Answer NextAnswer(const std::string& method);
  void StreamOpened(StreamReactor* stream);
  void StreamDone(StreamReactor* stream);
  // Whether `call` was still held (and so is now the caller's to finish).
  bool Unhold(UnaryReactor* call);
  void CountCancelled(const std::string& method);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int port_ = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  std::map<std::string, Answer> standing_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, std::vector<std::string>> requests_;
  std::map<std::string, int> cancelled_;
  std::set<std::string> held_methods_;
  std::multimap<std::string, UnaryReactor*> held_calls_;
  std::set<StreamReactor*> streams_;
};

}  // namespace tolvamgr::quorvex::testing

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_TESTING_FAKE_ENGINE_SERVER_H_
