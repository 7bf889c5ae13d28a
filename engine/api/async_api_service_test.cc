#include "engine/api/async_api_service.h"

#include <atomic>
#include <memory>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "proto/control_server.h"
#include "tolvaapi_async_service.grpc.pb.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// The async service on a real loopback server, with a short pass interval.
class AsyncApiServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    notifier = std::make_shared<ResourceUpdateNotifier>();
    async = std::make_unique<TolvaAsyncAPIService>(notifier, nullptr, 10ms);
    server = tvapi::StartControlServer(0, &public_base, &private_base, async.get());
    ASSERT_TRUE(server.server);
    stub = tvapi::TolvaAsyncAPI::NewStub(
        grpc::CreateChannel(server.address, grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    async->CloseStreams();
    server.server->Shutdown();  // no deadline: nothing may be left open
    async->Shutdown();
  }

  // Marks `types` until the stream has read one message, so the marks are
  // not lost before the stream is registered.
  tvapi::ResourceChangeInfo ReadOne(grpc::ClientReader<tvapi::ResourceChangeInfo>& reader,
                                    const std::vector<tvapi::ResourceType>& types) {
    tvapi::ResourceChangeInfo info;
    std::atomic<bool> done{false};
    std::thread marker([&] {
      while (!done) {
        notifier->Notify(types);
        std::this_thread::sleep_for(5ms);
      }
    });
    EXPECT_TRUE(reader.Read(&info));
    done = true;
    marker.join();
    return info;
  }

  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::unique_ptr<TolvaAsyncAPIService> async;
  tvapi::TolvaAPIPublic::Service public_base;
  tvapi::TolvaAPIPrivate::Service private_base;
  tvapi::ControlServer server;
  std::unique_ptr<tvapi::TolvaAsyncAPI::Stub> stub;
};

TEST_F(AsyncApiServiceTest, StreamBeforeInitializeEndsAtOnce) {
  grpc::ClientContext context;
  tvapi::Void request;
  auto reader = stub->ListenResourceChange(&context, request);
  tvapi::ResourceChangeInfo info;
  EXPECT_FALSE(reader->Read(&info));
  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "service is closing");
}

TEST_F(AsyncApiServiceTest, ListenersGetAscendingKindsAndAreClosedAtShutdown) {
  ASSERT_EQ(async->Initialize(), 0);
  grpc::ClientContext first_context, second_context;
  tvapi::Void request;
  auto first = stub->ListenResourceChange(&first_context, request);
  auto second = stub->ListenResourceChange(&second_context, request);

  tvapi::ResourceChangeInfo info = ReadOne(*first, {tvapi::SERVICE_STATUS, tvapi::TOLVA_PD});
  ASSERT_EQ(info.types_size(), 2);
  EXPECT_EQ(info.types(0), tvapi::TOLVA_PD);
  EXPECT_EQ(info.types(1), tvapi::SERVICE_STATUS);
  info = ReadOne(*second, {tvapi::TOLVA_VD, tvapi::TOLVA_DG});
  ASSERT_GE(info.types_size(), 1);

  // Streams never end by themselves: closing them lets the server stop.
  async->CloseStreams();
  while (first->Read(&info)) {
  }
  grpc::Status status = first->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "service is closing");
  while (second->Read(&info)) {
  }
  EXPECT_EQ(second->Finish().error_code(), grpc::StatusCode::ABORTED);

  // New streams are refused from now on.
  grpc::ClientContext late_context;
  auto late = stub->ListenResourceChange(&late_context, request);
  EXPECT_FALSE(late->Read(&info));
  EXPECT_EQ(late->Finish().error_message(), "service is closing");
}

TEST_F(AsyncApiServiceTest, ClientCancelEndsOnlyItsStream) {
  ASSERT_EQ(async->Initialize(), 0);
  grpc::ClientContext leaving_context, staying_context;
  tvapi::Void request;
  auto leaving = stub->ListenResourceChange(&leaving_context, request);
  auto staying = stub->ListenResourceChange(&staying_context, request);
  ReadOne(*leaving, {tvapi::TOLVA_CC});
  leaving_context.TryCancel();
  tvapi::ResourceChangeInfo info;
  while (leaving->Read(&info)) {
  }
  EXPECT_EQ(leaving->Finish().error_code(), grpc::StatusCode::CANCELLED);
  info = ReadOne(*staying, {tvapi::TOLVA_ET});
  EXPECT_GE(info.types_size(), 1);
}

// A stream whose client stops reading is ended once its queue is full; the messages already
// queued are dropped with it, and other streams go on.
TEST_F(AsyncApiServiceTest, AClientThatFallsBehindIsDropped) {
  ASSERT_EQ(async->Initialize(), 0);
  // A small receive window that does not grow: once it is full the server's writes stop
  // completing, however fast the transport is.
  grpc::ChannelArguments small_window;
  small_window.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  small_window.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
  auto stuck_stub = tvapi::TolvaAsyncAPI::NewStub(
      grpc::CreateCustomChannel(server.address, grpc::InsecureChannelCredentials(), small_window));
  grpc::ClientContext stuck_context;
  // Without the bound the stream would never end: the deadline ends the test then.
  stuck_context.set_deadline(std::chrono::system_clock::now() + 30s);
  tvapi::Void request;
  auto stuck = stuck_stub->ListenResourceChange(&stuck_context, request);
  ReadOne(*stuck, {tvapi::TOLVA_PD});
  // Far more messages than the window holds; the line each delivery logs is left out.
  constexpr int kPushed = 100000;
  spdlog::level::level_enum level = spdlog::get_level();
  spdlog::set_level(spdlog::level::warn);
  for (int i = 0; i < kPushed; ++i) {
    notifier->Notify({tvapi::TOLVA_DG});
    PushResourceChanges(*notifier);
  }
  spdlog::set_level(level);
  tvapi::ResourceChangeInfo info;
  int read = 0;
  while (stuck->Read(&info)) ++read;
  grpc::Status status = stuck->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "client falls behind");
  EXPECT_LT(read, kPushed);

  grpc::ClientContext next_context;
  auto next = stub->ListenResourceChange(&next_context, request);
  EXPECT_GE(ReadOne(*next, {tvapi::TOLVA_VD}).types_size(), 1);
}

TEST(AsyncApiServiceDeathTest, SecondInitializeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_st("bugcheck"));
        TolvaAsyncAPIService async(std::make_shared<ResourceUpdateNotifier>(), nullptr, 10ms);
        async.Initialize();
        async.Initialize();
      },
      testing::ExitedWithCode(999 & 0xFF),
      "BUGCHECK FAILED: TolvaAsyncAPIService::Initialize : [0-9]+");
}

}  // namespace
}  // namespace tolva
