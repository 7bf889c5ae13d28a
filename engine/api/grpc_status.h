// The engine's status as the gRPC status the API answers.

#ifndef TOLVA_ENGINE_API_GRPC_STATUS_H_
#define TOLVA_ENGINE_API_GRPC_STATUS_H_

#include <grpcpp/support/status.h>

#include "engine/host/status.h"

namespace tolva {

// The same code and text, with empty details.
inline grpc::Status ToGrpcStatus(const Status& status) {
  if (status.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), status.message());
}

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_GRPC_STATUS_H_
