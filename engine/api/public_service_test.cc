#include "engine/api/public_service.h"

#include <memory>

#include <gtest/gtest.h>

#include "engine/api/private_service.h"
#include "engine/host/tolva_service.h"

namespace tolva {
namespace {

// The facades called directly, over a service with no kernel channel,
// configuration or notifier: none of the calls below reaches them.
class FacadeTest : public testing::Test {
 protected:
  std::shared_ptr<TolvaService> service =
      std::make_shared<TolvaService>(nullptr, nullptr, nullptr, 1);
  TolvaPublicService facade{service};
  TolvaPrivateAPIService private_facade{service};
};

TEST_F(FacadeTest, GuardTextsInOrderWhileNotActive) {
  tvapi::PhysicalDriveListRequest request;
  tvapi::PhysicalDriveListReply reply;
  grpc::Status status = facade.PhysicalDriveList(nullptr, &request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Service not activated");

  service->hags_switch_pending = true;
  status = facade.PhysicalDriveList(nullptr, &request, &reply);
  EXPECT_EQ(status.error_message(),
            "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please "
            "reboot system to active service.");

  service->mcdm_switch_pending = true;  // wins over the scheduling text
  tvapi::ExtendedVirtualDriveCreateRequest create;
  tvapi::ExtendedVirtualDriveCreateReply created;
  status = private_facade.ExtendedVirtualDriveCreate(nullptr, &create, &created);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(),
            "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to "
            "active service.");
}

TEST_F(FacadeTest, UnguardedOperationsAnswerWhileNotActive) {
  tvapi::ServiceStatusRequest status_request;
  tvapi::ServiceStatusReply status_reply;
  service->hags_switch_pending = true;
  EXPECT_TRUE(facade.ServiceStatus(nullptr, &status_request, &status_reply).ok());
  EXPECT_FALSE(status_reply.service_ready());
  EXPECT_TRUE(status_reply.controller_available());
  EXPECT_TRUE(status_reply.need_reboot());

  // The mutex-only listing passes the guard and reaches its (not yet built)
  // operation.
  tvapi::NVMeDriveListRequest list;
  tvapi::NVMeDriveListReply listed;
  grpc::Status status = facade.NVMeDriveList(nullptr, &list, &listed);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "");
}

TEST_F(FacadeTest, ActiveServiceReachesTheOperation) {
  service->service_active = true;
  tvapi::DriveGroupDeleteRequest request;
  tvapi::DriveGroupDeleteReply reply;
  grpc::Status status = facade.DriveGroupDelete(nullptr, &request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "");
}

TEST_F(FacadeTest, FixedAnswersWithAndWithoutTheService) {
  tvapi::ControllerScanRequest scan;
  tvapi::ControllerScanReply scanned;
  tvapi::NVMeoFTargetListRequest targets;
  tvapi::NVMeoFTargetListReply listed;
  tvapi::RemoteTargetListRequest remote;
  tvapi::RemoteTargetListReply remote_listed;
  tvapi::PingRequest ping;
  tvapi::PingReply pong;

  EXPECT_EQ(facade.ControllerScan(nullptr, &scan, &scanned).error_message(),
            "This method is not implemented yet");
  EXPECT_TRUE(facade.NVMeoFTargetList(nullptr, &targets, &listed).ok());
  grpc::Status status = facade.RemoteTargetList(nullptr, &remote, &remote_listed);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "Feature not supported for Windows");

  service.reset();  // the run has let go: only the fixed "not implemented" answer stays
  status = facade.ControllerScan(nullptr, &scan, &scanned);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "This method is not implemented yet");
  for (grpc::Status closing :
       {facade.NVMeoFTargetList(nullptr, &targets, &listed), facade.Ping(nullptr, &ping, &pong),
        private_facade.ExtendedVirtualDriveCreate(nullptr, nullptr, nullptr)}) {
    EXPECT_EQ(closing.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(closing.error_message(), "server is closing");
  }
}

}  // namespace
}  // namespace tolva
