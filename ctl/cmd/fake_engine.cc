/*
 * Runs a gRPC server inside the test process that plays both the public and the private service. A
 * test scripts replies, failures and delays by method name, lets a client call, then reads back
 * what arrived. The macro-made handlers all pass through Serve, which records the request and
 * picks the outcome, while Ping works out its own answer. Server threads and the test thread share
 * the scripts and records under mutex_.
 */
#include "ctl/cmd/fake_engine.h"

#include <thread>

#include <google/protobuf/text_format.h>

namespace tolvactl {

// Port 0 lets the system choose a free port, so several fakes can run side by side. The number is
// in port_ once BuildAndStart returns.
FakeEngine::FakeEngine() {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // Both service bases derive from grpc::Service, so without the cast the conversion to that type
  // would be ambiguous.
  builder.RegisterService(static_cast<tvapi::TolvaAPIPublic::Service*>(this));
  builder.RegisterService(static_cast<tvapi::TolvaAPIPrivate::Service*>(this));
  server_ = builder.BuildAndStart();
}

FakeEngine::~FakeEngine() {
  // Waits for running handlers to finish, since they still use the mutex and the maps that are
  // destroyed next.
  server_->Shutdown();
}

// Replaces any earlier Answer or Fail for the method, as both use the same slot. The text is in
// protobuf text format and is parsed afresh on each call.
void FakeEngine::Answer(const std::string& method, const std::string& reply_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[method] = Script{reply_text, grpc::StatusCode::OK, ""};
}

void FakeEngine::Fail(const std::string& method, grpc::StatusCode code,
                      const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[method] = Script{"", code, message};
}

// Conditions add up instead of replacing one another. They are tried in the order added, the first
// match wins, and a match goes before whatever Answer or Fail has set. `request_part` is looked
// for in the request's text format, so it can name a field together with its value.
void FakeEngine::FailWhen(const std::string& method, const std::string& request_part,
                          grpc::StatusCode code, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  conditional_[method].push_back({request_part, Script{"", code, message}});
}

// The delay holds for later calls of the method until it is set again.
void FakeEngine::Delay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delays_[method] = delay;
}

// Returns a copy taken under the lock, so the caller can read it while the server goes on serving.
// A method that was not called gives an empty list, and so does Ping, which is recorded in calls_
// alone.
std::vector<std::string> FakeEngine::Requests(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = requests_.find(method);
  return found == requests_.end() ? std::vector<std::string>() : found->second;
}

std::vector<std::string> FakeEngine::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// The order is delay, record, conditional failure, then script. Recording comes before the outcome
// is chosen, so failed calls show up in Requests and Calls too.
grpc::Status FakeEngine::Serve(const std::string& method, const google::protobuf::Message& request,
                               google::protobuf::Message* reply) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = delays_.find(method);
    if (found != delays_.end()) delay = found->second;
  }
  // Sleeps without the lock; holding it would stall the other methods and the test's own setup
  // calls.
  std::this_thread::sleep_for(delay);
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded after the delay, so a client that gives up early may not find its call here yet.
  calls_.push_back(method);
  std::string text;
  google::protobuf::TextFormat::PrintToString(request, &text);
  requests_[method].push_back(text);
  // Indexing adds an empty list for a method without conditions, so this changes the map and needs
  // the lock even though it looks like a read.
  for (const auto& [part, failure] : conditional_[method]) {
    if (text.find(part) != std::string::npos) return grpc::Status(failure.code, failure.message);
  }
  auto script = scripts_.find(method);
  // A method without a script succeeds with an empty reply, so tests need to script only what they
  // look at.
  if (script == scripts_.end()) return grpc::Status::OK;
  if (script->second.code != grpc::StatusCode::OK) {
    return grpc::Status(script->second.code, script->second.message);
  }
  google::protobuf::TextFormat::ParseFromString(script->second.reply_text, reply);
  return grpc::Status::OK;
}

// Does not go through Serve, so Answer, Fail, FailWhen and Delay have no effect on it. With
// echo_ping_ set the seed comes back unchanged, as from a program that lacks the mask; the mask is
// not zero, so the two answers always differ.
grpc::Status FakeEngine::Ping(grpc::ServerContext*, const tvapi::PingRequest* request,
                              tvapi::PingReply* reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Ping");
  }
  reply->set_seed(echo_ping_ ? request->seed() : tolva::PingAnswer(request->seed()));
  return grpc::Status::OK;
}

// #Method turns the method's name into the key for scripts and records, so the strings given to
// Answer or Requests must spell it exactly. `Service` does not appear in the expansion.
#define TOLVACTL_FAKE_METHOD(Service, Method, Request, Reply)                          \
  grpc::Status FakeEngine::Method(grpc::ServerContext*, const tvapi::Request* request, \
                                  tvapi::Reply* reply) {                               \
    return Serve(#Method, *request, reply);                                            \
  }

// This line, for example, defines the handler that Answer("Version", ...) scripts.
TOLVACTL_FAKE_METHOD(Public, Version, VersionRequest, VersionReply)
TOLVACTL_FAKE_METHOD(Public, NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply)
TOLVACTL_FAKE_METHOD(Public, PhysicalDriveCreate, PhysicalDriveCreateRequest,
                     PhysicalDriveCreateReply)
TOLVACTL_FAKE_METHOD(Public, PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply)
TOLVACTL_FAKE_METHOD(Public, PhysicalDriveDescribe, PhysicalDriveDescribeRequest,
                     PhysicalDriveDescribeReply)
TOLVACTL_FAKE_METHOD(Public, PhysicalDriveDelete, PhysicalDriveDeleteRequest,
                     PhysicalDriveDeleteReply)
TOLVACTL_FAKE_METHOD(Public, DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply)
TOLVACTL_FAKE_METHOD(Public, DriveGroupList, DriveGroupListRequest, DriveGroupListReply)
TOLVACTL_FAKE_METHOD(Public, DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply)
TOLVACTL_FAKE_METHOD(Public, DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply)
TOLVACTL_FAKE_METHOD(Public, VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply)
TOLVACTL_FAKE_METHOD(Public, VirtualDriveDescribe, VirtualDriveDescribeRequest,
                     VirtualDriveDescribeReply)
TOLVACTL_FAKE_METHOD(Public, VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply)
TOLVACTL_FAKE_METHOD(Public, ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply)
TOLVACTL_FAKE_METHOD(Public, ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply)
TOLVACTL_FAKE_METHOD(Public, EventList, EventListRequest, EventListReply)
TOLVACTL_FAKE_METHOD(Public, EventDelete, EventDeleteRequest, Void)
TOLVACTL_FAKE_METHOD(Public, CCDescribe, Void, CCDescribeReply)
TOLVACTL_FAKE_METHOD(Public, PhysicalDriveListID, PhysicalDriveListIDRequest,
                     PhysicalDriveListIDReply)
TOLVACTL_FAKE_METHOD(Public, PhysicalDriveReplace, PhysicalDriveReplaceRequest,
                     PhysicalDriveReplaceReply)
TOLVACTL_FAKE_METHOD(Public, PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply)
TOLVACTL_FAKE_METHOD(Public, DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply)
TOLVACTL_FAKE_METHOD(Public, VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply)
TOLVACTL_FAKE_METHOD(Public, NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply)
TOLVACTL_FAKE_METHOD(Public, DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply)
TOLVACTL_FAKE_METHOD(Public, VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply)
TOLVACTL_FAKE_METHOD(Public, ConfigEdit, ConfigEditRequest, ConfigEditReply)
TOLVACTL_FAKE_METHOD(Public, CCSetScheduleMode, CCSetScheduleModeRequest, Void)
TOLVACTL_FAKE_METHOD(Public, CCSetPolicy, CCSetPolicyRequest, Void)
TOLVACTL_FAKE_METHOD(Public, CCSetExcludedDGs, CCSetExcludedDGsRequest, Void)
TOLVACTL_FAKE_METHOD(Public, CCStartManualTask, CCStartManualTaskRequest, Void)
TOLVACTL_FAKE_METHOD(Public, CCStopCurrentTask, Void, Void)
TOLVACTL_FAKE_METHOD(Private, Test, TestRequest, TestReply)
TOLVACTL_FAKE_METHOD(Private, ExtendedVersion, ExtendedVersionRequest, ExtendedVersionReply)
TOLVACTL_FAKE_METHOD(Private, ExtendedVirtualDriveCreate, ExtendedVirtualDriveCreateRequest,
                     ExtendedVirtualDriveCreateReply)

#undef TOLVACTL_FAKE_METHOD

}  // namespace tolvactl
