#include "proto/control_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>

namespace tvapi {

ControlServer StartControlServer(int port, TolvaAPIPublic::Service* public_service,
                                 TolvaAPIPrivate::Service* private_service,
                                 AsyncApiCallbackService* async_service) {
  ControlServer result;
  if (port < 0 || port > 65535) return result;

  // Both switches are process-wide and take effect for servers built afterwards.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();

  grpc::ServerBuilder builder;
  // gRPC asks for shared ports where the platform has them, so a second engine would bind the
  // same port and take a share of the calls; a port in use must fail the start instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &bound_port);
  builder.RegisterService(public_service);
  builder.RegisterService(private_service);
  builder.RegisterService(async_service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound_port == 0) return result;

  result.server = std::move(server);
  result.port = bound_port;
  result.address = "127.0.0.1:" + std::to_string(bound_port);
  return result;
}

}  // namespace tvapi
