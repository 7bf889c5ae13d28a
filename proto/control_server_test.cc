// The control API server on a real loopback port: registration order and paths of the three
// services, the default answers around the handlers, reflection and health.
#include "proto/control_server.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ping.h"
#include "common/release_version.h"

namespace tvapi {
namespace {

using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::UnknownFieldSet;

// Version and Ping answered as the engine answers them without a configuration; each handler
// that shares its message types with another answers its own name; ServiceStatus throws.
class TestPublicService : public TolvaAPIPublic::Service {
 public:
  // The product line and the 50 set here are what VersionAndPingReachTheirHandlers later reads
  // back through the typed stub, so a change here must be made there too.
  grpc::Status Version(grpc::ServerContext*, const VersionRequest*, VersionReply* reply) override {
    reply->set_server_version(std::string(tolva::ReleaseVersionText()));
    reply->set_gpu_type(50);
    reply->set_product_line(std::string(tolva::ProductLine()));
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext*, const PingRequest* request, PingReply* reply) override {
    reply->set_seed(tolva::PingAnswer(request->seed()));
    return grpc::Status::OK;
  }
  grpc::Status ServiceStatus(grpc::ServerContext*, const ServiceStatusRequest*,
                             ServiceStatusReply*) override {
    // The exception leaves the handler on purpose: gRPC's synchronous handler catches it and the
    // client sees UNKNOWN with gRPC's own text, not "escaped".
    throw std::runtime_error("escaped");
  }
  grpc::Status DGStartCopyback(grpc::ServerContext*, const DGCopybackRequest*,
                               DGCopybackReply*) override {
    return Own("DGStartCopyback");
  }
  grpc::Status DGStopCopyback(grpc::ServerContext*, const DGCopybackRequest*,
                              DGCopybackReply*) override {
    return Own("DGStopCopyback");
  }
  grpc::Status CCDescribe(grpc::ServerContext*, const Void*, CCDescribeReply* reply) override {
    reply->set_next_schedule_epoch(1);  // filled, but a failed status sends no reply
    return Own("CCDescribe");
  }
  grpc::Status CCStopCurrentTask(grpc::ServerContext*, const Void*, Void*) override {
    return Own("CCStopCurrentTask");
  }

 private:
  // Puts the method's own name in the error text. DGStartCopyback and DGStopCopyback have
  // identical signatures, so the compiler cannot notice if their paths were swapped; the text
  // makes such a swap visible to the client.
  static grpc::Status Own(const char* name) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, name);
  }
};

// Overrides one method and counts its runs. Test and ExtendedVersion stay with the generated base,
// so they serve as the unimplemented cases of this service.
class TestPrivateService : public TolvaAPIPrivate::Service {
 public:
  grpc::Status ExtendedVirtualDriveCreate(grpc::ServerContext*,
                                          const ExtendedVirtualDriveCreateRequest*,
                                          ExtendedVirtualDriveCreateReply* reply) override {
    // Counted before anything else, so that even a run whose reply gets lost on the way is noticed
    // by UndecodableRequests.
    ++calls;
    reply->set_vd_id(1);
    return grpc::Status::OK;
  }
  // Atomic because the handler increments it on a gRPC server thread while the test body reads it
  // on its own thread.
  std::atomic<int> calls{0};
};

// A callback operation that throws gives no reactor.
class TestAsyncService : public AsyncApiCallbackService {
 public:
  grpc::ServerUnaryReactor* ManagedResources(grpc::CallbackServerContext*, const Void*,
                                             ManagedResourcesInfo*) override {
    throw std::runtime_error("escaped");
  }
};

// What a client sees of one call, before any decoding. has_reply is kept apart from reply because
// a message with only default values encodes to zero bytes: an empty reply text alone would not
// tell such a message from no message.
struct RawAnswer {
  grpc::Status status;
  bool has_reply = false;
  std::string reply;
};

// Joins the slices of a buffer in order, since gRPC may hand over one message in several pieces. A
// buffer that holds no message makes Dump fail and gives an empty string.
std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

// The slice copies the bytes and the buffer holds its own reference to the slice, so the result
// stays valid after both the local slice and the caller's string are gone.
grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Blocks until the next operation on the queue completes. The tag is ignored, which works because
// the caller has one operation in flight at a time. Only the queue itself is checked: `ok` is not,
// so an operation that failed shows up in the final status or as an empty answer.
void Await(grpc::CompletionQueue* queue) {
  void* tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(queue->Next(&tag, &ok));
}

// Gives each test its own running server and a channel to it. The server calls into the service
// objects, so they are declared before it: members are destroyed in reverse order, and the server
// goes first.
class ControlServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // asserts below then check that the port actually bound is the one reported, both as a number
    // and within the address.
    server_ = StartControlServer(0, &public_service_, &private_service_, &async_service_);
    ASSERT_NE(server_.server, nullptr);
    ASSERT_GT(server_.port, 0);
    ASSERT_EQ(server_.address, "127.0.0.1:" + std::to_string(server_.port));
    channel_ = grpc::CreateChannel(server_.address, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // TearDown runs even when an assert in SetUp has failed, and in that case there may be no
    // server to stop.
    if (server_.server != nullptr) server_.server->Shutdown();
  }

  // One unary call with a raw request body, whatever the method's declared kind.
  RawAnswer Call(const std::string& method, const std::string& body) {
    // The generic stub takes the path as a string and the body as bytes. That lets a test send
    // bodies that a typed stub could not produce and walk over methods by their descriptors.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    // A call that gets no answer ends with a deadline error after 20 seconds instead of hanging
    // the test run.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::ByteBuffer request = Buffer(body);
    grpc::ByteBuffer response;
    // UnaryCall returns at once and its callback fires on a gRPC thread. The context, both buffers
    // and this promise live on the stack, so the function must not return before the callback has
    // delivered the status.
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(status); });
    RawAnswer answer;
    // Waits for the callback. The response may be read only after this point, because gRPC fills
    // it while the call is running.
    answer.status = done.get_future().get();
    answer.has_reply = response.Valid();
    answer.reply = Flatten(response);
    return answer;
  }

  // Sends each request on one reflection stream and returns the answers.
  std::vector<std::string> Reflect(const std::vector<std::string>& requests) {
    // Works in strict turns: write one request, wait, read one answer, wait. The reflection
    // protocol sends one response per request, so answers[i] belongs to requests[i].
    grpc::GenericStub stub(channel_);
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto call = stub.PrepareCall(
        &context, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &queue);
    std::vector<std::string> answers;
    // The stream has to be started, and its event taken from the queue, before the first write is
    // issued.
    call->StartCall(nullptr);
    Await(&queue);
    for (const std::string& request : requests) {
      call->Write(Buffer(request), nullptr);
      Await(&queue);
      grpc::ByteBuffer response;
      call->Read(&response, nullptr);
      Await(&queue);
      answers.push_back(Flatten(response));
    }
    // Tells the server that no more requests follow. Its handler can then leave its read loop and
    // return the status that Finish waits for; without it, Finish would wait until the deadline.
    call->WritesDone(nullptr);
    Await(&queue);
    grpc::Status status;
    call->Finish(&status, nullptr);
    Await(&queue);
    EXPECT_TRUE(status.ok()) << status.error_message();
    queue.Shutdown();
    return answers;
  }

  TestPublicService public_service_;
  TestPrivateService private_service_;
  TestAsyncService async_service_;
  ControlServer server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Looks in the descriptors compiled into this binary, not on the server. An unknown name gives
// null.
const ServiceDescriptor* Service(const std::string& name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
}

// Builds the path under which gRPC routes a method, with the package in the service name: Ping of
// the public service becomes "/tvapi.TolvaAPIPublic/Ping".
std::string Path(const MethodDescriptor* method) {
  return "/" + method->service()->full_name() + "/" + method->name();
}

// Pins the schema itself and needs no server: names, order, message types and streaming kinds are
// compared with a written-out table. Adding, moving or renaming a method fails here until the
// table is changed along with it.
TEST(ControlServiceTableTest, MethodsInRegistrationOrder) {
  // clang-format off
  const std::vector<std::string> kPublic = {
      "Version", "Ping", "ServiceStatus", "ConfigEdit", "ConfigDescribe", "ConfigDelete",
      "NVMeDriveList", "NVMeDriveListPath", "SCSIDriveList", "PhysicalDriveCreate",
      "PhysicalDriveList", "PhysicalDriveListID", "PhysicalDriveDescribe", "PhysicalDriveDelete",
      "PhysicalDriveReplace", "PhysicalDriveEdit", "DriveGroupCreate", "DriveGroupEdit",
      "DriveGroupList", "DriveGroupListID", "DriveGroupDescribe", "DriveGroupDelete",
      "DGStartCopyback", "DGStopCopyback", "VirtualDriveCreate", "VirtualDriveEdit",
      "VirtualDriveList", "VirtualDriveListID", "VirtualDriveDescribe", "VirtualDriveDelete",
      "NVMeoFTargetCreate", "NVMeoFTargetDelete", "RemoteTargetConnect", "RemoteTargetDisconnect",
      "RemoteTargetList", "NVMeoFTargetExport", "NVMeoFTargetUnexport", "NVMeoFTargetList",
      "NVMeoFTargetDescribe", "ControllerList", "ControllerEnable", "ControllerDisable",
      "ControllerReplace", "ControllerDelete", "ControllerDescribe", "ControllerScan",
      "MDDriveImport", "EventList", "EventDelete", "EventJson", "CCSetScheduleMode",
      "CCSetPolicy", "CCSetExcludedDGs", "CCDescribe", "CCStartManualTask",
      "CCStopCurrentTask"};
  // clang-format on
  // Methods whose messages are not named <method>Request and <method>Reply.
  const std::map<std::string, std::pair<std::string, std::string>> kExceptions = {
      {"DGStartCopyback", {"DGCopybackRequest", "DGCopybackReply"}},
      {"DGStopCopyback", {"DGCopybackRequest", "DGCopybackReply"}},
      {"EventDelete", {"EventDeleteRequest", "Void"}},
      {"CCSetScheduleMode", {"CCSetScheduleModeRequest", "Void"}},
      {"CCSetPolicy", {"CCSetPolicyRequest", "Void"}},
      {"CCSetExcludedDGs", {"CCSetExcludedDGsRequest", "Void"}},
      {"CCDescribe", {"Void", "CCDescribeReply"}},
      {"CCStartManualTask", {"CCStartManualTaskRequest", "Void"}},
      {"CCStopCurrentTask", {"Void", "Void"}},
  };
  // One row of the table. Message names are kept without the package; "tvapi." is put in front
  // when they are compared.
  struct Expected {
    std::string name, request, reply;
    bool streams;
  };
  std::vector<Expected> expected_public;
  for (const std::string& name : kPublic) {
    auto exception = kExceptions.find(name);
    if (exception == kExceptions.end()) {
      // The regular case: "Ping" expects PingRequest and PingReply. Names listed in kExceptions
      // take both message names from there instead.
      expected_public.push_back({name, name + "Request", name + "Reply", false});
    } else {
      expected_public.push_back({name, exception->second.first, exception->second.second, false});
    }
  }
  struct Case {
    const char* service;
    std::vector<Expected> methods;
  } cases[] = {
      {"tvapi.TolvaAPIPublic", expected_public},
      {"tvapi.TolvaAPIPrivate",
       {{"Test", "TestRequest", "TestReply", false},
        {"ExtendedVersion", "ExtendedVersionRequest", "ExtendedVersionReply", false},
        {"ExtendedVirtualDriveCreate", "ExtendedVirtualDriveCreateRequest",
         "ExtendedVirtualDriveCreateReply", false}}},
      {"tvapi.TolvaAsyncAPI",
       {{"ListenResourceChange", "Void", "ResourceChangeInfo", true},
        {"ManagedResources", "Void", "ManagedResourcesInfo", false}}},
  };
  for (const Case& c : cases) {
    const ServiceDescriptor* service = Service(c.service);
    ASSERT_NE(service, nullptr) << c.service;
    // Fatal on purpose: the loop below uses the same index for the descriptor and for the expected
    // rows, so a differing count could read past the end of c.methods.
    ASSERT_EQ(service->method_count(), static_cast<int>(c.methods.size())) << c.service;
    for (int i = 0; i < service->method_count(); ++i) {
      const MethodDescriptor* method = service->method(i);
      const Expected& want = c.methods[i];
      EXPECT_EQ(method->name(), want.name) << c.service << " index " << i;
      EXPECT_EQ(method->input_type()->full_name(), "tvapi." + want.request) << want.name;
      EXPECT_EQ(method->output_type()->full_name(), "tvapi." + want.reply) << want.name;
      EXPECT_FALSE(method->client_streaming()) << want.name;
      EXPECT_EQ(method->server_streaming(), want.streams) << want.name;
    }
  }
}

// Every path of the three services reaches its own handler; whatever is not overridden
// answers 12 with an empty text and no reply.
TEST_F(ControlServerTest, EveryMethodAnswersItsHandlerOrUnimplemented) {
  struct Answer {
    grpc::StatusCode code;
    std::string message;
  };
  // Holds just the methods that the test services answer themselves. ManagedResources is
  // overridden too but is absent, because a callback operation that throws ends in the same empty
  // UNIMPLEMENTED as one without an override.
  const std::map<std::string, Answer> kOverridden = {
      {"/tvapi.TolvaAPIPublic/Version", {grpc::StatusCode::OK, ""}},
      {"/tvapi.TolvaAPIPublic/Ping", {grpc::StatusCode::OK, ""}},
      {"/tvapi.TolvaAPIPublic/ServiceStatus",
       {grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling"}},
      {"/tvapi.TolvaAPIPublic/DGStartCopyback",
       {grpc::StatusCode::FAILED_PRECONDITION, "DGStartCopyback"}},
      {"/tvapi.TolvaAPIPublic/DGStopCopyback",
       {grpc::StatusCode::FAILED_PRECONDITION, "DGStopCopyback"}},
      {"/tvapi.TolvaAPIPublic/CCDescribe", {grpc::StatusCode::FAILED_PRECONDITION, "CCDescribe"}},
      {"/tvapi.TolvaAPIPublic/CCStopCurrentTask",
       {grpc::StatusCode::FAILED_PRECONDITION, "CCStopCurrentTask"}},
      {"/tvapi.TolvaAPIPrivate/ExtendedVirtualDriveCreate", {grpc::StatusCode::OK, ""}},
  };
  // Runs on across the three services, so the check at the end covers their sum.
  int methods = 0;
  for (const char* name :
       {"tvapi.TolvaAPIPublic", "tvapi.TolvaAPIPrivate", "tvapi.TolvaAsyncAPI"}) {
    const ServiceDescriptor* service = Service(name);
    for (int i = 0; i < service->method_count(); ++i, ++methods) {
      std::string path = Path(service->method(i));
      Answer want{grpc::StatusCode::UNIMPLEMENTED, ""};
      if (auto it = kOverridden.find(path); it != kOverridden.end()) want = it->second;
      // An empty body is a valid encoding of a message with all fields at their defaults. It
      // therefore decodes for every method, and the status comes from the handler rather than from
      // a failed decode.
      RawAnswer answer = Call(path, "");
      EXPECT_EQ(answer.status.error_code(), want.code) << path;
      EXPECT_EQ(answer.status.error_message(), want.message) << path;
      // A reply may arrive with OK alone. CCDescribe is the telling case: it fills its reply and
      // then fails, and nothing of that reply may reach the client.
      EXPECT_EQ(answer.has_reply, want.code == grpc::StatusCode::OK) << path;
    }
  }
  // 56 public, 3 private and 2 asynchronous methods. The total guards against a loop that silently
  // visited fewer of them.
  EXPECT_EQ(methods, 61);
}

// The same kind of bad body gives different codes by service style: INTERNAL from the synchronous
// handlers, UNIMPLEMENTED from the callback one. Clients can observe the difference, so both are
// pinned.
TEST_F(ControlServerTest, UndecodableRequests) {
  struct Case {
    const char* path;
    std::string body;
    grpc::StatusCode code;
  } cases[] = {
      {"/tvapi.TolvaAPIPublic/Version", "\xff\xff\xff", grpc::StatusCode::INTERNAL},
      {"/tvapi.TolvaAPIPublic/MDDriveImport", "\x0a\x02\xc3\x28", grpc::StatusCode::INTERNAL},
      // Invalid UTF-8 in name: the operation must not run.
      {"/tvapi.TolvaAPIPrivate/ExtendedVirtualDriveCreate", "\x0a\x01\xff",
       grpc::StatusCode::INTERNAL},
      {"/tvapi.TolvaAPIPrivate/ExtendedVirtualDriveCreate", "\x1a\x05\x01",
       grpc::StatusCode::INTERNAL},
      // A callback method that cannot decode its request gives no reactor.
      {"/tvapi.TolvaAsyncAPI/ManagedResources", "\xff\xff\xff", grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const Case& c : cases) {
    RawAnswer answer = Call(c.path, c.body);
    EXPECT_EQ(answer.status.error_code(), c.code) << c.path;
    EXPECT_FALSE(answer.has_reply) << c.path;
  }
  // The status alone would not prove that the operation was skipped. The counter does: neither of
  // the two ExtendedVirtualDriveCreate bodies got as far as the handler.
  EXPECT_EQ(private_service_.calls.load(), 0);
}

TEST_F(ControlServerTest, VersionAndPingReachTheirHandlers) {
  // Uses the generated stub, so typed requests and replies are encoded and decoded on both sides,
  // unlike the raw bytes sent by Call.
  auto stub = TolvaAPIPublic::NewStub(channel_);
  grpc::ClientContext version_context;
  VersionReply version;
  ASSERT_TRUE(stub->Version(&version_context, VersionRequest(), &version).ok());
  EXPECT_EQ(version.server_version(), tolva::ReleaseVersionText());
  EXPECT_EQ(version.product_line(), "Quorvex");
  EXPECT_EQ(version.gpu_type(), 50);

  // Seed 0 must come back as the bare mask, which an answer that merely echoed the seed would
  // fail; the second seed has its top bit set and checks the upper half of the 32-bit range.
  for (uint32_t seed : {0u, 0xDEADBEEFu}) {
    // A client context serves a single call, so each round needs a fresh one.
    grpc::ClientContext context;
    PingRequest ping;
    ping.set_seed(seed);
    PingReply pong;
    ASSERT_TRUE(stub->Ping(&context, ping, &pong).ok());
    // The expected value is worked out here with XOR rather than by calling PingAnswer, which the
    // handler uses; otherwise a mistake in that function would cancel itself out.
    EXPECT_EQ(pong.seed(), seed ^ tolva::kPingMask);
  }
}

TEST_F(ControlServerTest, HealthServiceAnswersServing) {
  // The empty body names no service, which the health protocol reads as a question about the
  // server as a whole.
  RawAnswer answer = Call("/grpc.health.v1.Health/Check", "");
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(answer.reply, std::string("\x08\x01", 2));  // status: SERVING
}

// Length-delimited values of field `number` in an encoded message.
std::vector<std::string> Fields(const std::string& encoded, int number) {
  // Parsing into an unknown field set needs no schema, so reflection answers can be taken apart
  // without generated reflection types. Nested messages are length-delimited like strings, so a
  // returned value can be passed to Fields again to go one level deeper.
  UnknownFieldSet fields;
  std::vector<std::string> values;
  // Bytes that do not parse give an empty list, which the callers then report as a missing name.
  if (!fields.ParseFromString(encoded)) return values;
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& field = fields.field(i);
    if (field.number() == number &&
        field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      values.push_back(field.length_delimited());
    }
  }
  return values;
}

// Encodes one string field by hand: a tag byte of number * 8 + 2, a length byte, then the text.
// StringField(7, "*") gives 0x3A 0x01 0x2A. Both prefixes are single bytes, so the number must be
// at most 15 and the text at most 127 bytes long; the longest symbol used here has 26.
std::string StringField(int number, const std::string& value) {
  return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(value.size()) +
         value;
}

TEST_F(ControlServerTest, ReflectionServesEverySchemaFile) {
  // Request: 7 list_services, 4 file_containing_symbol. Answer: 6 list_services_response
  // (1 service, 1 name), 4 file_descriptor_response (1 file_descriptor_proto, 1 name).
  std::vector<std::string> requests = {StringField(7, "*")};
  // One symbol from each schema file, paired with the file that defines it.
  const std::vector<std::pair<std::string, std::string>> kSymbols = {
      {"tvapi.Void", "tolvaapi_public.proto"},
      {"tvapi.TolvaAPIPublic", "tolvaapi_public_service.proto"},
      {"tvapi.TolvaConfig", "tolvaapi_private.proto"},
      {"tvapi.TolvaAPIPrivate", "tolvaapi_private_service.proto"},
      {"tvapi.ManagedResourcesInfo", "tolvaapi_async.proto"},
      {"tvapi.TolvaAsyncAPI", "tolvaapi_async_service.proto"},
  };
  // The list request stays at index 0, which shifts the answer for kSymbols[i] to answers[i + 1].
  for (const auto& symbol : kSymbols) requests.push_back(StringField(4, symbol.first));
  std::vector<std::string> answers = Reflect(requests);
  // Must hold before the indexing below, which relies on one answer per request.
  ASSERT_EQ(answers.size(), requests.size());

  std::vector<std::string> services;
  // Descends three levels: the list response, each service entry in it, then the name of that
  // entry.
  for (const std::string& list : Fields(answers[0], 6)) {
    for (const std::string& service : Fields(list, 1)) {
      for (const std::string& name : Fields(service, 1)) {
        // Keeps names that start with "tvapi."; reflection also lists gRPC's own services, such as
        // reflection itself, which are not part of this check.
        if (name.rfind("tvapi.", 0) == 0) services.push_back(name);
      }
    }
  }
  // Compared as an ordered list, so the order in which StartControlServer registers the services
  // matters here as well.
  EXPECT_EQ(services, (std::vector<std::string>{"tvapi.TolvaAPIPublic", "tvapi.TolvaAPIPrivate",
                                                "tvapi.TolvaAsyncAPI"}));

  for (size_t i = 0; i < kSymbols.size(); ++i) {
    std::vector<std::string> files;
    for (const std::string& response : Fields(answers[i + 1], 4)) {
      for (const std::string& file : Fields(response, 1)) {
        for (const std::string& name : Fields(file, 1)) files.push_back(name);
      }
    }
    // The answer carries the symbol's file together with the files it imports.
    EXPECT_NE(std::find(files.begin(), files.end(), kSymbols[i].second), files.end())
        << kSymbols[i].first;
  }
}

// The fixture's server is still listening on the port when the second one starts. Port sharing is
// switched off in StartControlServer, so the bind fails and a default ControlServer comes back.
TEST_F(ControlServerTest, PortInUseFailsToStart) {
  TestPublicService public_service;
  TestPrivateService private_service;
  TestAsyncService async_service;
  ControlServer second =
      StartControlServer(server_.port, &public_service, &private_service, &async_service);
  EXPECT_EQ(second.server, nullptr);
  EXPECT_EQ(second.port, 0);
}

}  // namespace
}  // namespace tvapi
