// Builds and starts the gRPC server of the control API: the public, private and asynchronous
// services on one listener on the loopback address, with server reflection and the default
// health service.
#ifndef TOLVA_PROTO_CONTROL_SERVER_H_
#define TOLVA_PROTO_CONTROL_SERVER_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "tolvaapi_async_service.grpc.pb.h"
#include "tolvaapi_private_service.grpc.pb.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tvapi {

// The asynchronous service in its callback form: both methods are served by reactors.
using AsyncApiCallbackService = TolvaAsyncAPI::WithCallbackMethod_ListenResourceChange<
    TolvaAsyncAPI::WithCallbackMethod_ManagedResources<TolvaAsyncAPI::Service>>;

struct ControlServer {
  std::unique_ptr<grpc::Server> server;  // empty when the server could not be started
  std::string address;                   // "127.0.0.1:<port>" with the port actually bound
  int port = 0;
};

// Registers the three services in the order public, private, asynchronous and starts
// listening on 127.0.0.1:`port` without transport security; port 0 binds a free port.
// The services must outlive the server. On failure (port in use, out of range) the
// returned server is empty.
//
// For the whole process, the first start also sends gRPC's own log to the spdlog default
// logger and raises the soft open-files limit to the hard one. A connection that has not
// sent its HTTP/2 greeting within five seconds is closed.
//
// Answers that come from the generated bases and gRPC's handlers, not from the services:
// an operation that is not overridden answers 12 with an empty text; a request that does
// not decode answers 13 without calling the operation; a synchronous operation that throws
// answers 2 "Unexpected error in RPC handling" (gRPC's handler catches the exception, so the
// operations need no wrapper of their own); a callback operation that throws, returns no
// reactor or gets a request that does not decode answers 12 with an empty text.
ControlServer StartControlServer(int port, TolvaAPIPublic::Service* public_service,
                                 TolvaAPIPrivate::Service* private_service,
                                 AsyncApiCallbackService* async_service);

}  // namespace tvapi

#endif  // TOLVA_PROTO_CONTROL_SERVER_H_
