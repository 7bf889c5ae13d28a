#include "engine/api/private_service.h"

#include "engine/api/facade_status.h"
#include "engine/host/tolva_service.h"

namespace tolva {

TolvaPrivateAPIService::TolvaPrivateAPIService(const std::shared_ptr<TolvaService>& service)
    : service_(service) {}

grpc::Status TolvaPrivateAPIService::Test(grpc::ServerContext* context,
                                          const tvapi::TestRequest* request,
                                          tvapi::TestReply* reply) {
  std::shared_ptr<TolvaService> service = service_.lock();
  if (!service) return ServerClosing();
  return service->Test(context, request, reply);
}

grpc::Status TolvaPrivateAPIService::ExtendedVersion(grpc::ServerContext* context,
                                                     const tvapi::ExtendedVersionRequest* request,
                                                     tvapi::ExtendedVersionReply* reply) {
  std::shared_ptr<TolvaService> service = service_.lock();
  if (!service) return ServerClosing();
  return service->ExtendedVersion(context, request, reply);
}

grpc::Status TolvaPrivateAPIService::ExtendedVirtualDriveCreate(
    grpc::ServerContext* context, const tvapi::ExtendedVirtualDriveCreateRequest* request,
    tvapi::ExtendedVirtualDriveCreateReply* reply) {
  std::shared_ptr<TolvaService> service = service_.lock();
  if (!service) return ServerClosing();
  tvapi::VirtualDriveCreateRequest create;
  create.set_name(request->name());
  create.set_dg_id(request->dg_id());
  create.set_size(request->size());
  create.set_all_size(request->all_size());
  create.set_description(request->description());
  tvapi::VirtualDriveCreateReply created;
  grpc::Status status =
      service->VirtualDriveCreate(context, &create, &created, request->force_clean());
  reply->set_vd_id(created.vd_id());
  reply->set_vd_uuid(created.vd_uuid());
  return status;
}

}  // namespace tolva
