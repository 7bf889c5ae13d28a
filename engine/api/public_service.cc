#include "engine/api/public_service.h"

#include "engine/api/facade_status.h"
#include "engine/host/tolva_service.h"

namespace tolva {

TolvaPublicService::TolvaPublicService(const std::shared_ptr<TolvaService>& service)
    : service_(service) {}

template <typename Operation>
grpc::Status TolvaPublicService::Call(Operation&& operation) {
  std::shared_ptr<TolvaService> service = service_.lock();
  if (!service) return ServerClosing();
  return operation(*service);
}

grpc::Status TolvaPublicService::Version(grpc::ServerContext* context,
                                         const tvapi::VersionRequest* request,
                                         tvapi::VersionReply* reply) {
  return Call([&](TolvaService& service) { return service.Version(context, request, reply); });
}

grpc::Status TolvaPublicService::Ping(grpc::ServerContext* context,
                                      const tvapi::PingRequest* request, tvapi::PingReply* reply) {
  return Call([&](TolvaService& service) { return service.Ping(context, request, reply); });
}

grpc::Status TolvaPublicService::ServiceStatus(grpc::ServerContext* context,
                                               const tvapi::ServiceStatusRequest* request,
                                               tvapi::ServiceStatusReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.ServiceStatus(context, request, reply); });
}

grpc::Status TolvaPublicService::ConfigEdit(grpc::ServerContext* context,
                                            const tvapi::ConfigEditRequest* request,
                                            tvapi::ConfigEditReply* reply) {
  return Call([&](TolvaService& service) { return service.ConfigEdit(context, request, reply); });
}

grpc::Status TolvaPublicService::ConfigDescribe(grpc::ServerContext* context,
                                                const tvapi::ConfigDescribeRequest* request,
                                                tvapi::ConfigDescribeReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.ConfigDescribe(context, request, reply); });
}

grpc::Status TolvaPublicService::ConfigDelete(grpc::ServerContext* context,
                                              const tvapi::ConfigDeleteRequest* request,
                                              tvapi::ConfigDeleteReply* reply) {
  return Call([&](TolvaService& service) { return service.ConfigDelete(context, request, reply); });
}

grpc::Status TolvaPublicService::NVMeDriveList(grpc::ServerContext* context,
                                               const tvapi::NVMeDriveListRequest* request,
                                               tvapi::NVMeDriveListReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.NVMeDriveList(context, request, reply); });
}

grpc::Status TolvaPublicService::NVMeDriveListPath(grpc::ServerContext* context,
                                                   const tvapi::NVMeDriveListPathRequest* request,
                                                   tvapi::NVMeDriveListPathReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.NVMeDriveListPath(context, request, reply); });
}

grpc::Status TolvaPublicService::SCSIDriveList(grpc::ServerContext* context,
                                               const tvapi::SCSIDriveListRequest* request,
                                               tvapi::SCSIDriveListReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.SCSIDriveList(context, request, reply); });
}

grpc::Status TolvaPublicService::PhysicalDriveCreate(
    grpc::ServerContext* context, const tvapi::PhysicalDriveCreateRequest* request,
    tvapi::PhysicalDriveCreateReply* reply) {
  tvapi::PhysicalDriveCreateParameter parameter;
  *parameter.mutable_nvme_devs() = request->nvme_devs();
  for (int i = 0; i < request->nvme_devs_size(); ++i) parameter.add_pd_ids(-1);
  parameter.set_restricted_size(request->restricted_size());
  parameter.set_door_bell_forward(request->door_bell_forward());
  return Call([&](TolvaService& service) {
    return service.PhysicalDriveCreate(context, &parameter, reply);
  });
}

grpc::Status TolvaPublicService::PhysicalDriveList(grpc::ServerContext* context,
                                                   const tvapi::PhysicalDriveListRequest* request,
                                                   tvapi::PhysicalDriveListReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.PhysicalDriveList(context, request, reply); });
}

grpc::Status TolvaPublicService::PhysicalDriveListID(
    grpc::ServerContext* context, const tvapi::PhysicalDriveListIDRequest* request,
    tvapi::PhysicalDriveListIDReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.PhysicalDriveListID(context, request, reply); });
}

grpc::Status TolvaPublicService::PhysicalDriveDescribe(
    grpc::ServerContext* context, const tvapi::PhysicalDriveDescribeRequest* request,
    tvapi::PhysicalDriveDescribeReply* reply) {
  return Call([&](TolvaService& service) {
    return service.PhysicalDriveDescribe(context, request, reply);
  });
}

grpc::Status TolvaPublicService::PhysicalDriveDelete(
    grpc::ServerContext* context, const tvapi::PhysicalDriveDeleteRequest* request,
    tvapi::PhysicalDriveDeleteReply* reply) {
  tvapi::PhysicalDriveDeleteParameter parameter;
  *parameter.mutable_pd_ids() = request->pd_ids();
  return Call([&](TolvaService& service) {
    return service.PhysicalDriveDelete(context, &parameter, reply);
  });
}

grpc::Status TolvaPublicService::PhysicalDriveReplace(
    grpc::ServerContext* context, const tvapi::PhysicalDriveReplaceRequest* request,
    tvapi::PhysicalDriveReplaceReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.PhysicalDriveReplace(context, request, reply); });
}

grpc::Status TolvaPublicService::PhysicalDriveEdit(grpc::ServerContext* context,
                                                   const tvapi::PhysicalDriveEditRequest* request,
                                                   tvapi::PhysicalDriveEditReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.PhysicalDriveEdit(context, request, reply); });
}

grpc::Status TolvaPublicService::DriveGroupCreate(grpc::ServerContext* context,
                                                  const tvapi::DriveGroupCreateRequest* request,
                                                  tvapi::DriveGroupCreateReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.DriveGroupCreate(context, request, reply); });
}

grpc::Status TolvaPublicService::DriveGroupEdit(grpc::ServerContext* context,
                                                const tvapi::DriveGroupEditRequest* request,
                                                tvapi::DriveGroupEditReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.DriveGroupEdit(context, request, reply); });
}

grpc::Status TolvaPublicService::DriveGroupList(grpc::ServerContext* context,
                                                const tvapi::DriveGroupListRequest* request,
                                                tvapi::DriveGroupListReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.DriveGroupList(context, request, reply); });
}

grpc::Status TolvaPublicService::DriveGroupListID(grpc::ServerContext* context,
                                                  const tvapi::DriveGroupListIDRequest* request,
                                                  tvapi::DriveGroupListIDReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.DriveGroupListID(context, request, reply); });
}

grpc::Status TolvaPublicService::DriveGroupDescribe(grpc::ServerContext* context,
                                                    const tvapi::DriveGroupDescribeRequest* request,
                                                    tvapi::DriveGroupDescribeReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.DriveGroupDescribe(context, request, reply); });
}

grpc::Status TolvaPublicService::DriveGroupDelete(grpc::ServerContext* context,
                                                  const tvapi::DriveGroupDeleteRequest* request,
                                                  tvapi::DriveGroupDeleteReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.DriveGroupDelete(context, request, reply); });
}

grpc::Status TolvaPublicService::DGStartCopyback(grpc::ServerContext* context,
                                                 const tvapi::DGCopybackRequest* request,
                                                 tvapi::DGCopybackReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::DGStopCopyback(grpc::ServerContext* context,
                                                const tvapi::DGCopybackRequest* request,
                                                tvapi::DGCopybackReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::VirtualDriveCreate(grpc::ServerContext* context,
                                                    const tvapi::VirtualDriveCreateRequest* request,
                                                    tvapi::VirtualDriveCreateReply* reply) {
  return Call([&](TolvaService& service) {
    return service.VirtualDriveCreate(context, request, reply, /*force_clean=*/false);
  });
}

grpc::Status TolvaPublicService::VirtualDriveEdit(grpc::ServerContext* context,
                                                  const tvapi::VirtualDriveEditRequest* request,
                                                  tvapi::VirtualDriveEditReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.VirtualDriveEdit(context, request, reply); });
}

grpc::Status TolvaPublicService::VirtualDriveList(grpc::ServerContext* context,
                                                  const tvapi::VirtualDriveListRequest* request,
                                                  tvapi::VirtualDriveListReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.VirtualDriveList(context, request, reply); });
}

grpc::Status TolvaPublicService::VirtualDriveListID(grpc::ServerContext* context,
                                                    const tvapi::VirtualDriveListIDRequest* request,
                                                    tvapi::VirtualDriveListIDReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.VirtualDriveListID(context, request, reply); });
}

grpc::Status TolvaPublicService::VirtualDriveDescribe(
    grpc::ServerContext* context, const tvapi::VirtualDriveDescribeRequest* request,
    tvapi::VirtualDriveDescribeReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.VirtualDriveDescribe(context, request, reply); });
}

grpc::Status TolvaPublicService::VirtualDriveDelete(grpc::ServerContext* context,
                                                    const tvapi::VirtualDriveDeleteRequest* request,
                                                    tvapi::VirtualDriveDeleteReply* reply) {
  return Call(
      [&](TolvaService& service) { return service.VirtualDriveDelete(context, request, reply); });
}

grpc::Status TolvaPublicService::NVMeoFTargetCreate(grpc::ServerContext* context,
                                                    const tvapi::NVMeoFTargetCreateRequest* request,
                                                    tvapi::NVMeoFTargetCreateReply* reply) {
  return Call([&](TolvaService& service) { return service.NVMeoFTargetAnswer(); });
}

grpc::Status TolvaPublicService::NVMeoFTargetDelete(grpc::ServerContext* context,
                                                    const tvapi::NVMeoFTargetDeleteRequest* request,
                                                    tvapi::NVMeoFTargetDeleteReply* reply) {
  return Call([&](TolvaService& service) { return service.NVMeoFTargetAnswer(); });
}

grpc::Status TolvaPublicService::RemoteTargetConnect(
    grpc::ServerContext* context, const tvapi::RemoteTargetConnectRequest* request,
    tvapi::RemoteTargetConnectReply* reply) {
  return Call([&](TolvaService& service) { return service.RemoteTargetAnswer(); });
}

grpc::Status TolvaPublicService::RemoteTargetDisconnect(
    grpc::ServerContext* context, const tvapi::RemoteTargetDisconnectRequest* request,
    tvapi::RemoteTargetDisconnectReply* reply) {
  return Call([&](TolvaService& service) { return service.RemoteTargetAnswer(); });
}

grpc::Status TolvaPublicService::RemoteTargetList(grpc::ServerContext* context,
                                                  const tvapi::RemoteTargetListRequest* request,
                                                  tvapi::RemoteTargetListReply* reply) {
  return Call([&](TolvaService& service) { return service.RemoteTargetAnswer(); });
}

grpc::Status TolvaPublicService::NVMeoFTargetExport(grpc::ServerContext* context,
                                                    const tvapi::NVMeoFTargetExportRequest* request,
                                                    tvapi::NVMeoFTargetExportReply* reply) {
  return Call([&](TolvaService& service) { return service.NVMeoFTargetAnswer(); });
}

grpc::Status TolvaPublicService::NVMeoFTargetUnexport(
    grpc::ServerContext* context, const tvapi::NVMeoFTargetUnexportRequest* request,
    tvapi::NVMeoFTargetUnexportReply* reply) {
  return Call([&](TolvaService& service) { return service.NVMeoFTargetAnswer(); });
}

grpc::Status TolvaPublicService::NVMeoFTargetList(grpc::ServerContext* context,
                                                  const tvapi::NVMeoFTargetListRequest* request,
                                                  tvapi::NVMeoFTargetListReply* reply) {
  return Call([&](TolvaService& service) { return service.NVMeoFTargetAnswer(); });
}

grpc::Status TolvaPublicService::NVMeoFTargetDescribe(
    grpc::ServerContext* context, const tvapi::NVMeoFTargetDescribeRequest* request,
    tvapi::NVMeoFTargetDescribeReply* reply) {
  return Call([&](TolvaService& service) { return service.NVMeoFTargetAnswer(); });
}

grpc::Status TolvaPublicService::ControllerList(grpc::ServerContext* context,
                                                const tvapi::ControllerListRequest* request,
                                                tvapi::ControllerListReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::ControllerEnable(grpc::ServerContext* context,
                                                  const tvapi::ControllerEnableRequest* request,
                                                  tvapi::ControllerEnableReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::ControllerDisable(grpc::ServerContext* context,
                                                   const tvapi::ControllerDisableRequest* request,
                                                   tvapi::ControllerDisableReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::ControllerReplace(grpc::ServerContext* context,
                                                   const tvapi::ControllerReplaceRequest* request,
                                                   tvapi::ControllerReplaceReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::ControllerDelete(grpc::ServerContext* context,
                                                  const tvapi::ControllerDeleteRequest* request,
                                                  tvapi::ControllerDeleteReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::ControllerDescribe(grpc::ServerContext* context,
                                                    const tvapi::ControllerDescribeRequest* request,
                                                    tvapi::ControllerDescribeReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::ControllerScan(grpc::ServerContext* context,
                                                const tvapi::ControllerScanRequest* request,
                                                tvapi::ControllerScanReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::MDDriveImport(grpc::ServerContext* context,
                                               const tvapi::MDDriveImportRequest* request,
                                               tvapi::MDDriveImportReply* reply) {
  return NotImplementedYet();
}

grpc::Status TolvaPublicService::EventList(grpc::ServerContext* context,
                                           const tvapi::EventListRequest* request,
                                           tvapi::EventListReply* reply) {
  return Call([&](TolvaService& service) { return service.EventList(context, request, reply); });
}

grpc::Status TolvaPublicService::EventDelete(grpc::ServerContext* context,
                                             const tvapi::EventDeleteRequest* request,
                                             tvapi::Void* reply) {
  return Call([&](TolvaService& service) { return service.EventDelete(context, request, reply); });
}

grpc::Status TolvaPublicService::EventJson(grpc::ServerContext* context,
                                           const tvapi::EventJsonRequest* request,
                                           tvapi::EventJsonReply* reply) {
  return Call([&](TolvaService& service) { return service.EventJson(context, request, reply); });
}

grpc::Status TolvaPublicService::CCSetScheduleMode(grpc::ServerContext* context,
                                                   const tvapi::CCSetScheduleModeRequest* request,
                                                   tvapi::Void* reply) {
  return Call(
      [&](TolvaService& service) { return service.CCSetScheduleMode(context, request, reply); });
}

grpc::Status TolvaPublicService::CCSetPolicy(grpc::ServerContext* context,
                                             const tvapi::CCSetPolicyRequest* request,
                                             tvapi::Void* reply) {
  return Call([&](TolvaService& service) { return service.CCSetPolicy(context, request, reply); });
}

grpc::Status TolvaPublicService::CCSetExcludedDGs(grpc::ServerContext* context,
                                                  const tvapi::CCSetExcludedDGsRequest* request,
                                                  tvapi::Void* reply) {
  return Call(
      [&](TolvaService& service) { return service.CCSetExcludedDGs(context, request, reply); });
}

grpc::Status TolvaPublicService::CCDescribe(grpc::ServerContext* context,
                                            const tvapi::Void* request,
                                            tvapi::CCDescribeReply* reply) {
  return Call([&](TolvaService& service) { return service.CCDescribe(context, request, reply); });
}

grpc::Status TolvaPublicService::CCStartManualTask(grpc::ServerContext* context,
                                                   const tvapi::CCStartManualTaskRequest* request,
                                                   tvapi::Void* reply) {
  return Call(
      [&](TolvaService& service) { return service.CCStartManualTask(context, request, reply); });
}

grpc::Status TolvaPublicService::CCStopCurrentTask(grpc::ServerContext* context,
                                                   const tvapi::Void* request, tvapi::Void* reply) {
  return Call(
      [&](TolvaService& service) { return service.CCStopCurrentTask(context, request, reply); });
}

}  // namespace tolva
