// The private control service (used by the command-line tool): facades of
// Test, ExtendedVersion and ExtendedVirtualDriveCreate.

#ifndef TOLVA_ENGINE_API_PRIVATE_SERVICE_H_
#define TOLVA_ENGINE_API_PRIVATE_SERVICE_H_

#include <memory>

#include "tolvaapi_private_service.grpc.pb.h"

namespace tolva {

class TolvaService;

class TolvaPrivateAPIService : public tvapi::TolvaAPIPrivate::Service {
 public:
  explicit TolvaPrivateAPIService(const std::shared_ptr<TolvaService>& service);

  grpc::Status Test(grpc::ServerContext* context, const tvapi::TestRequest* request,
                    tvapi::TestReply* reply) override;
  grpc::Status ExtendedVersion(grpc::ServerContext* context,
                               const tvapi::ExtendedVersionRequest* request,
                               tvapi::ExtendedVersionReply* reply) override;
  // VirtualDriveCreate with the request's force-clean choice.
  grpc::Status ExtendedVirtualDriveCreate(grpc::ServerContext* context,
                                          const tvapi::ExtendedVirtualDriveCreateRequest* request,
                                          tvapi::ExtendedVirtualDriveCreateReply* reply) override;

 private:
  const std::weak_ptr<TolvaService> service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_PRIVATE_SERVICE_H_
