/*
 * Calls the public and private facades as plain member functions, with a null server context, so
 * no gRPC server or client is involved. Each test takes the service to one of four conditions (not
 * started, refused by Init, active, released) and checks which status the facade gives. Status
 * texts are compared word for word, because a guard's refusal and an operation's own error are
 * told apart by them. Tests whose Init succeeds stop the service themselves at the end.
 */
#include "engine/api/public_service.h"

#include <windows.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/api/private_service.h"
#include "engine/api/service_views.h"
#include "engine/host/config_store.h"
#include "engine/host/service_gate.h"
#include "engine/host/test_service.h"
#include "engine/platform/kernel_requests.h"
#include "engine/platform/manual_clock.h"
#include "sim/machine/machine.h"
#include "sim/vnvme/virt_nvme.h"

namespace tolva {
namespace {

// Compared in full, so the line break inside the text is part of what the tests hold fixed.
constexpr char kHagsText[] =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot "
    "system to active service.";

// The facades called directly, over a service on an empty simulated machine
// that has not been started (no kernel channel).
class FacadeTest : public testing::Test {
 protected:
  // Starts the service with hardware-accelerated GPU scheduling asked for
  // but off: it stays refused until a reboot.
  void StartWithSchedulingSwitch() {
    // Both halves of the mismatch must be in place before Init: the settings ask for scheduling
    // while the machine reports mode 0. Init then returns -22. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    machine.WriteSettings("[global]\ntcc=false\nhags=true\n");
    machine.SetGpuSchedulingMode(0);
    ASSERT_EQ(service->Init(), -22);
  }

  // The order of these members matters. The service is made from the machine and the clock, and
  // the facades from the service; destruction runs in reverse, so the clock and the machine
  // outlive what uses them.
  ManualClock clock;
  TestServiceMachine machine;
  std::shared_ptr<TolvaService> service = machine.NewService(&clock);
  TolvaPublicService facade{service};
  TolvaPrivateAPIService private_facade{service};
};

// The same UNAVAILABLE code carries two texts: the short one before Init has run, and the reboot
// text once Init has refused. Both services are asked, since each expands its facades from its own
// table.
TEST_F(FacadeTest, GuardRefusesWhileNotActive) {
  tvapi::PhysicalDriveListRequest request;
  tvapi::PhysicalDriveListReply reply;
  grpc::Status status = facade.PhysicalDriveList(nullptr, &request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Service not activated");
  tvapi::EventListRequest events;
  tvapi::EventListReply listed;
  EXPECT_EQ(facade.EventList(nullptr, &events, &listed).error_message(), "Service not activated");

  StartWithSchedulingSwitch();
  EXPECT_EQ(facade.PhysicalDriveList(nullptr, &request, &reply).error_message(), kHagsText);
  tvapi::PhysicalDriveReplaceRequest replace;  // the guard before the mutex
  tvapi::PhysicalDriveReplaceReply replaced;
  EXPECT_EQ(facade.PhysicalDriveReplace(nullptr, &replace, &replaced).error_message(), kHagsText);
  tvapi::ExtendedVirtualDriveCreateRequest create;
  create.set_force_clean(true);
  tvapi::ExtendedVirtualDriveCreateReply created;
  status = private_facade.ExtendedVirtualDriveCreate(nullptr, &create, &created);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), kHagsText);
}

// These methods have to work while the service is refused, as a client learns from them why it is
// refused and that a reboot is needed.
TEST_F(FacadeTest, UnguardedOperationsAnswerWhileNotActive) {
  StartWithSchedulingSwitch();
  tvapi::ServiceStatusRequest status_request;
  tvapi::ServiceStatusReply status_reply;
  EXPECT_TRUE(facade.ServiceStatus(nullptr, &status_request, &status_reply).ok());
  // Not ready and yet available: the two flags are independent, and need_reboot explains the
  // difference.
  EXPECT_FALSE(status_reply.service_ready());
  EXPECT_TRUE(status_reply.controller_available());
  EXPECT_TRUE(status_reply.need_reboot());

  // The mutex-only methods pass the guard: the listing and the catalogue
  // answer.
  tvapi::NVMeDriveListRequest list;
  tvapi::NVMeDriveListReply listed;
  grpc::Status status = facade.NVMeDriveList(nullptr, &list, &listed);
  EXPECT_TRUE(status.ok()) << status.error_message();
  tvapi::EventJsonRequest catalogue;
  tvapi::EventJsonReply entries;
  EXPECT_TRUE(facade.EventJson(nullptr, &catalogue, &entries).ok());
  // The exact count ties this test to the event catalogue; adding or removing an entry means
  // changing the number here.
  EXPECT_EQ(entries.eventjson_map().size(), 74u);
}

// NOT_FOUND is the proof that the guard let the call through, as the refusal would be UNAVAILABLE.
// The request keeps its defaults, so it asks for group 0, which an empty machine does not have.
TEST_F(FacadeTest, ActiveServiceReachesTheOperation) {
  ASSERT_EQ(service->Init(), 0);
  tvapi::DriveGroupDescribeRequest request;
  tvapi::DriveGroupDescribeReply reply;
  grpc::Status status = facade.DriveGroupDescribe(nullptr, &request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG0 not found");
  tvapi::EventListRequest events;
  tvapi::EventListReply listed;
  EXPECT_TRUE(facade.EventList(nullptr, &events, &listed).ok());
  tvapi::ServiceStatusRequest status_request;
  tvapi::ServiceStatusReply status_reply;
  ASSERT_TRUE(facade.ServiceStatus(nullptr, &status_request, &status_reply).ok());
  EXPECT_TRUE(status_reply.service_ready());
  EXPECT_FALSE(status_reply.need_reboot());
  service->Stop();
}

TEST_F(FacadeTest, VersionAnswersWhileTheServiceMutexIsHeld) {
  ASSERT_EQ(service->Init(), 0);
  // Kept by reference and read only after the call, for comparing the reply with the identity in
  // the configuration.
  const tvapi::TolvaConfig& config = machine.config()->message();
  std::unique_lock busy(ServiceViews(*service).gate().mutex());  // a long operation
  // std::launch::async forces a second thread. A deferred call would run on this thread, which
  // already holds the mutex, and wait_for would report deferred instead of ready.
  auto answer = std::async(std::launch::async, [&] {
    tvapi::VersionRequest request;
    tvapi::VersionReply reply;
    EXPECT_TRUE(facade.Version(nullptr, &request, &reply).ok());
    return reply;
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The answer was ready before this point, so Version cannot have needed the mutex to produce it.
  busy.unlock();
  tvapi::VersionReply reply = answer.get();
  EXPECT_EQ(reply.uuid_low(), config.uuid_low());
  EXPECT_EQ(reply.uuid_high(), config.uuid_high());
  // The two comparisons above would also hold if neither side had been filled in; this one rules
  // that out for the low half.
  EXPECT_NE(reply.uuid_low(), 0u);
  EXPECT_EQ(reply.gpu_type(), 50);
  EXPECT_FALSE(reply.server_version().empty());
  service->Stop();
}

// A driver failure affects the two methods differently. When its request fails, Test returns
// INTERNAL, while ExtendedVersion still answers OK and just leaves kmod_version empty. The second
// row also shows that a failed counter query does not disturb the version query.
TEST_F(FacadeTest, DriverQueriesAnswerWhetherOrNotTheDriverDoes) {
  ASSERT_EQ(service->Init(), 0);
  const struct {
    uint32_t failed_request;  // 0: the driver answers every request
    grpc::StatusCode test_code;
    std::string test_text;
    bool version_text;
  } cases[] = {
      {0, grpc::StatusCode::OK, "", true},
      {IOCTL_GET_TEST_INFO, grpc::StatusCode::INTERNAL, "Failed to get test info", true},
      {IOCTL_GET_VERSION, grpc::StatusCode::OK, "", false},
  };
  for (const auto& c : cases) {
    // Names the failed request code in the output, since all rows share the same expectations
    // below.
    SCOPED_TRACE(c.failed_request);
    if (c.failed_request != 0) {
      sim::Machine::Current().AddFault(
          {vnvme::kFaultApi, "", c.failed_request, ERROR_GEN_FAILURE, false, 1});
    }
    tvapi::TestRequest test;
    tvapi::TestReply counters;
    counters.set_total_gpu_request(99);  // a failure leaves the reply as it was
    grpc::Status status = private_facade.Test(nullptr, &test, &counters);
    EXPECT_EQ(status.error_code(), c.test_code);
    EXPECT_EQ(status.error_message(), c.test_text);
    if (!status.ok()) {
      // 99 was put there before the call, so finding it again shows that nothing was written on
      // the failing path.
      EXPECT_EQ(counters.total_gpu_request(), 99);
    }
    tvapi::ExtendedVersionRequest version;
    tvapi::ExtendedVersionReply reply;
    EXPECT_TRUE(private_facade.ExtendedVersion(nullptr, &version, &reply).ok());
    EXPECT_EQ(!reply.kmod_version().empty(), c.version_text) << reply.kmod_version();
  }
  service->Stop();
}

TEST_F(FacadeTest, FixedAnswersWithAndWithoutTheService) {
  tvapi::ControllerScanRequest scan;
  tvapi::ControllerScanReply scanned;
  tvapi::NVMeoFTargetListRequest targets;
  tvapi::NVMeoFTargetListReply listed;
  tvapi::RemoteTargetListRequest remote;
  tvapi::RemoteTargetListReply remote_listed;
  tvapi::PingRequest ping;
  ping.set_seed(0x12345678);
  tvapi::PingReply pong;

  EXPECT_EQ(facade.ControllerScan(nullptr, &scan, &scanned).error_message(),
            "This method is not implemented yet");
  EXPECT_TRUE(facade.NVMeoFTargetList(nullptr, &targets, &listed).ok());
  grpc::Status status = facade.RemoteTargetList(nullptr, &remote, &remote_listed);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "Feature not supported for Windows");
  ASSERT_TRUE(facade.Ping(nullptr, &ping, &pong).ok());
  // Ping answers the seed XORed with a fixed constant: 0x12345678 gives 0x680808E9.
  EXPECT_EQ(pong.seed(), 0x12345678u ^ 0x7A3C5E91u);

  service.reset();  // the run has let go: only the fixed "not implemented" answer stays
  status = facade.ControllerScan(nullptr, &scan, &scanned);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "This method is not implemented yet");
  // With the service gone, even NVMeoFTargetList and Ping, which succeeded above, are refused. The
  // two private calls pass null for context, request and reply: the closing answer has to come
  // before any of them is touched.
  for (grpc::Status closing :
       {facade.NVMeoFTargetList(nullptr, &targets, &listed), facade.Ping(nullptr, &ping, &pong),
        private_facade.ExtendedVirtualDriveCreate(nullptr, nullptr, nullptr),
        private_facade.Test(nullptr, nullptr, nullptr)}) {
    EXPECT_EQ(closing.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(closing.error_message(), "server is closing");
  }
}

}  // namespace
}  // namespace tolva
