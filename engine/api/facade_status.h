// Answers the facades give without reaching an operation.

#ifndef TOLVA_ENGINE_API_FACADE_STATUS_H_
#define TOLVA_ENGINE_API_FACADE_STATUS_H_

#include <grpcpp/grpcpp.h>

namespace tolva {

// The service object is gone: the run is ending.
inline grpc::Status ServerClosing() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is closing");
}

// Methods the engine does not serve, with or without a service object.
inline grpc::Status NotImplementedYet() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "This method is not implemented yet");
}

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_FACADE_STATUS_H_
