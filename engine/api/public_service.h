// The public control service: one thin facade per method. Each takes its
// weak reference to TolvaService for the length of the call and hands the
// call to the operation of the same name; the operation's status is the
// answer. A handful of methods answer a fixed status.

#ifndef TOLVA_ENGINE_API_PUBLIC_SERVICE_H_
#define TOLVA_ENGINE_API_PUBLIC_SERVICE_H_

#include <memory>

#include "tolvaapi_public_service.grpc.pb.h"

namespace tolva {

class TolvaService;

class TolvaPublicService : public tvapi::TolvaAPIPublic::Service {
 public:
  explicit TolvaPublicService(const std::shared_ptr<TolvaService>& service);

  grpc::Status Version(grpc::ServerContext* context, const tvapi::VersionRequest* request,
                       tvapi::VersionReply* reply) override;
  grpc::Status Ping(grpc::ServerContext* context, const tvapi::PingRequest* request,
                    tvapi::PingReply* reply) override;
  grpc::Status ServiceStatus(grpc::ServerContext* context,
                             const tvapi::ServiceStatusRequest* request,
                             tvapi::ServiceStatusReply* reply) override;
  grpc::Status ConfigEdit(grpc::ServerContext* context, const tvapi::ConfigEditRequest* request,
                          tvapi::ConfigEditReply* reply) override;
  grpc::Status ConfigDescribe(grpc::ServerContext* context,
                              const tvapi::ConfigDescribeRequest* request,
                              tvapi::ConfigDescribeReply* reply) override;
  grpc::Status ConfigDelete(grpc::ServerContext* context, const tvapi::ConfigDeleteRequest* request,
                            tvapi::ConfigDeleteReply* reply) override;
  grpc::Status NVMeDriveList(grpc::ServerContext* context,
                             const tvapi::NVMeDriveListRequest* request,
                             tvapi::NVMeDriveListReply* reply) override;
  grpc::Status NVMeDriveListPath(grpc::ServerContext* context,
                                 const tvapi::NVMeDriveListPathRequest* request,
                                 tvapi::NVMeDriveListPathReply* reply) override;
  grpc::Status SCSIDriveList(grpc::ServerContext* context,
                             const tvapi::SCSIDriveListRequest* request,
                             tvapi::SCSIDriveListReply* reply) override;
  grpc::Status PhysicalDriveCreate(grpc::ServerContext* context,
                                   const tvapi::PhysicalDriveCreateRequest* request,
                                   tvapi::PhysicalDriveCreateReply* reply) override;
  grpc::Status PhysicalDriveList(grpc::ServerContext* context,
                                 const tvapi::PhysicalDriveListRequest* request,
                                 tvapi::PhysicalDriveListReply* reply) override;
  grpc::Status PhysicalDriveListID(grpc::ServerContext* context,
                                   const tvapi::PhysicalDriveListIDRequest* request,
                                   tvapi::PhysicalDriveListIDReply* reply) override;
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context,
                                     const tvapi::PhysicalDriveDescribeRequest* request,
                                     tvapi::PhysicalDriveDescribeReply* reply) override;
  grpc::Status PhysicalDriveDelete(grpc::ServerContext* context,
                                   const tvapi::PhysicalDriveDeleteRequest* request,
                                   tvapi::PhysicalDriveDeleteReply* reply) override;
  grpc::Status PhysicalDriveReplace(grpc::ServerContext* context,
                                    const tvapi::PhysicalDriveReplaceRequest* request,
                                    tvapi::PhysicalDriveReplaceReply* reply) override;
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* context,
                                 const tvapi::PhysicalDriveEditRequest* request,
                                 tvapi::PhysicalDriveEditReply* reply) override;
  grpc::Status DriveGroupCreate(grpc::ServerContext* context,
                                const tvapi::DriveGroupCreateRequest* request,
                                tvapi::DriveGroupCreateReply* reply) override;
  grpc::Status DriveGroupEdit(grpc::ServerContext* context,
                              const tvapi::DriveGroupEditRequest* request,
                              tvapi::DriveGroupEditReply* reply) override;
  grpc::Status DriveGroupList(grpc::ServerContext* context,
                              const tvapi::DriveGroupListRequest* request,
                              tvapi::DriveGroupListReply* reply) override;
  grpc::Status DriveGroupListID(grpc::ServerContext* context,
                                const tvapi::DriveGroupListIDRequest* request,
                                tvapi::DriveGroupListIDReply* reply) override;
  grpc::Status DriveGroupDescribe(grpc::ServerContext* context,
                                  const tvapi::DriveGroupDescribeRequest* request,
                                  tvapi::DriveGroupDescribeReply* reply) override;
  grpc::Status DriveGroupDelete(grpc::ServerContext* context,
                                const tvapi::DriveGroupDeleteRequest* request,
                                tvapi::DriveGroupDeleteReply* reply) override;
  grpc::Status DGStartCopyback(grpc::ServerContext* context,
                               const tvapi::DGCopybackRequest* request,
                               tvapi::DGCopybackReply* reply) override;
  grpc::Status DGStopCopyback(grpc::ServerContext* context, const tvapi::DGCopybackRequest* request,
                              tvapi::DGCopybackReply* reply) override;
  grpc::Status VirtualDriveCreate(grpc::ServerContext* context,
                                  const tvapi::VirtualDriveCreateRequest* request,
                                  tvapi::VirtualDriveCreateReply* reply) override;
  grpc::Status VirtualDriveEdit(grpc::ServerContext* context,
                                const tvapi::VirtualDriveEditRequest* request,
                                tvapi::VirtualDriveEditReply* reply) override;
  grpc::Status VirtualDriveList(grpc::ServerContext* context,
                                const tvapi::VirtualDriveListRequest* request,
                                tvapi::VirtualDriveListReply* reply) override;
  grpc::Status VirtualDriveListID(grpc::ServerContext* context,
                                  const tvapi::VirtualDriveListIDRequest* request,
                                  tvapi::VirtualDriveListIDReply* reply) override;
  grpc::Status VirtualDriveDescribe(grpc::ServerContext* context,
                                    const tvapi::VirtualDriveDescribeRequest* request,
                                    tvapi::VirtualDriveDescribeReply* reply) override;
  grpc::Status VirtualDriveDelete(grpc::ServerContext* context,
                                  const tvapi::VirtualDriveDeleteRequest* request,
                                  tvapi::VirtualDriveDeleteReply* reply) override;
  grpc::Status NVMeoFTargetCreate(grpc::ServerContext* context,
                                  const tvapi::NVMeoFTargetCreateRequest* request,
                                  tvapi::NVMeoFTargetCreateReply* reply) override;
  grpc::Status NVMeoFTargetDelete(grpc::ServerContext* context,
                                  const tvapi::NVMeoFTargetDeleteRequest* request,
                                  tvapi::NVMeoFTargetDeleteReply* reply) override;
  grpc::Status RemoteTargetConnect(grpc::ServerContext* context,
                                   const tvapi::RemoteTargetConnectRequest* request,
                                   tvapi::RemoteTargetConnectReply* reply) override;
  grpc::Status RemoteTargetDisconnect(grpc::ServerContext* context,
                                      const tvapi::RemoteTargetDisconnectRequest* request,
                                      tvapi::RemoteTargetDisconnectReply* reply) override;
  grpc::Status RemoteTargetList(grpc::ServerContext* context,
                                const tvapi::RemoteTargetListRequest* request,
                                tvapi::RemoteTargetListReply* reply) override;
  grpc::Status NVMeoFTargetExport(grpc::ServerContext* context,
                                  const tvapi::NVMeoFTargetExportRequest* request,
                                  tvapi::NVMeoFTargetExportReply* reply) override;
  grpc::Status NVMeoFTargetUnexport(grpc::ServerContext* context,
                                    const tvapi::NVMeoFTargetUnexportRequest* request,
                                    tvapi::NVMeoFTargetUnexportReply* reply) override;
  grpc::Status NVMeoFTargetList(grpc::ServerContext* context,
                                const tvapi::NVMeoFTargetListRequest* request,
                                tvapi::NVMeoFTargetListReply* reply) override;
  grpc::Status NVMeoFTargetDescribe(grpc::ServerContext* context,
                                    const tvapi::NVMeoFTargetDescribeRequest* request,
                                    tvapi::NVMeoFTargetDescribeReply* reply) override;
  grpc::Status ControllerList(grpc::ServerContext* context,
                              const tvapi::ControllerListRequest* request,
                              tvapi::ControllerListReply* reply) override;
  grpc::Status ControllerEnable(grpc::ServerContext* context,
                                const tvapi::ControllerEnableRequest* request,
                                tvapi::ControllerEnableReply* reply) override;
  grpc::Status ControllerDisable(grpc::ServerContext* context,
                                 const tvapi::ControllerDisableRequest* request,
                                 tvapi::ControllerDisableReply* reply) override;
  grpc::Status ControllerReplace(grpc::ServerContext* context,
                                 const tvapi::ControllerReplaceRequest* request,
                                 tvapi::ControllerReplaceReply* reply) override;
  grpc::Status ControllerDelete(grpc::ServerContext* context,
                                const tvapi::ControllerDeleteRequest* request,
                                tvapi::ControllerDeleteReply* reply) override;
  grpc::Status ControllerDescribe(grpc::ServerContext* context,
                                  const tvapi::ControllerDescribeRequest* request,
                                  tvapi::ControllerDescribeReply* reply) override;
  grpc::Status ControllerScan(grpc::ServerContext* context,
                              const tvapi::ControllerScanRequest* request,
                              tvapi::ControllerScanReply* reply) override;
  grpc::Status MDDriveImport(grpc::ServerContext* context,
                             const tvapi::MDDriveImportRequest* request,
                             tvapi::MDDriveImportReply* reply) override;
  grpc::Status EventList(grpc::ServerContext* context, const tvapi::EventListRequest* request,
                         tvapi::EventListReply* reply) override;
  grpc::Status EventDelete(grpc::ServerContext* context, const tvapi::EventDeleteRequest* request,
                           tvapi::Void* reply) override;
  grpc::Status EventJson(grpc::ServerContext* context, const tvapi::EventJsonRequest* request,
                         tvapi::EventJsonReply* reply) override;
  grpc::Status CCSetScheduleMode(grpc::ServerContext* context,
                                 const tvapi::CCSetScheduleModeRequest* request,
                                 tvapi::Void* reply) override;
  grpc::Status CCSetPolicy(grpc::ServerContext* context, const tvapi::CCSetPolicyRequest* request,
                           tvapi::Void* reply) override;
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* context,
                                const tvapi::CCSetExcludedDGsRequest* request,
                                tvapi::Void* reply) override;
  grpc::Status CCDescribe(grpc::ServerContext* context, const tvapi::Void* request,
                          tvapi::CCDescribeReply* reply) override;
  grpc::Status CCStartManualTask(grpc::ServerContext* context,
                                 const tvapi::CCStartManualTaskRequest* request,
                                 tvapi::Void* reply) override;
  grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const tvapi::Void* request,
                                 tvapi::Void* reply) override;

 private:
  // Runs `operation` on the service, or answers 14 "server is closing" once
  // the service is gone.
  template <typename Operation>
  grpc::Status Call(Operation&& operation);

  const std::weak_ptr<TolvaService> service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_PUBLIC_SERVICE_H_
