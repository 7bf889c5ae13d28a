#include "proto/control_server.h"

#include <grpc/support/log.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tvapi {
namespace {

// A connection that has not finished its HTTP/2 greeting by then is closed, so that idle
// connections cannot hold the server's descriptors for gRPC's default two minutes.
constexpr int kHandshakeTimeoutMs = 5000;

spdlog::level::level_enum LevelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_ERROR:
      return spdlog::level::err;
    case GPR_LOG_SEVERITY_INFO:
      return spdlog::level::info;
    default:
      return spdlog::level::debug;
  }
}

// gRPC's own messages (a failed accept among them) go to the process's log instead of a
// standard error that nobody reads.
void LogThroughSpdlog(gpr_log_func_args* args) {
  spdlog::logger* logger = spdlog::default_logger_raw();
  if (logger == nullptr) return;
  logger->log(LevelOf(args->severity), "gRPC: {} ({}:{})", args->message, args->file, args->line);
}

// Every connection holds a descriptor. gRPC stops accepting for good once an accept fails
// for want of descriptors, so the server takes all the process may have.
void RaiseOpenFilesLimit() {
#ifndef _WIN32
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    spdlog::warn("Failed to raise the open files limit from {}: {}", before, std::strerror(errno));
    return;
  }
  spdlog::debug("Open files limit raised from {} to {}", before, limit.rlim_cur);
#endif
}

}  // namespace

ControlServer StartControlServer(int port, TolvaAPIPublic::Service* public_service,
                                 TolvaAPIPrivate::Service* private_service,
                                 AsyncApiCallbackService* async_service) {
  ControlServer result;
  if (port < 0 || port > 65535) return result;

  // These switches are process-wide and take effect for servers built afterwards.
  static std::once_flag process_setup;
  std::call_once(process_setup, [] {
    gpr_set_log_function(LogThroughSpdlog);
    RaiseOpenFilesLimit();
  });
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();

  grpc::ServerBuilder builder;
  // gRPC asks for shared ports where the platform has them, so a second engine would bind the
  // same port and take a share of the calls; a port in use must fail the start instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeTimeoutMs);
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
