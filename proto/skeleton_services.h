// The public service base with only Version and Ping answered; every other method of the
// three services answers the bases' default (status 12). Serves the demo until the engine's
// own services exist.
#ifndef TOLVA_PROTO_SKELETON_SERVICES_H_
#define TOLVA_PROTO_SKELETON_SERVICES_H_

#include "tolvaapi_public_service.grpc.pb.h"

namespace tvapi {

class SkeletonPublicService : public TolvaAPIPublic::Service {
 public:
  // The release text and product line of this build, no configuration identity, GPU type 50.
  grpc::Status Version(grpc::ServerContext* context, const VersionRequest* request,
                       VersionReply* reply) override;
  // The seed combined with the shared handshake mask.
  grpc::Status Ping(grpc::ServerContext* context, const PingRequest* request,
                    PingReply* reply) override;
};

}  // namespace tvapi

#endif  // TOLVA_PROTO_SKELETON_SERVICES_H_
