/*
 * Builds the gRPC channel to the engine: DialEngine picks the credentials from the root
 * certificate path, and NewEngineChannel adds the reconnect timing. Creating the channel does not
 * wait for a connection, so an absent engine shows up in the calls, not here.
 */
#include "mgr/internal/quorvex/engine_connection.h"

#include <grpcpp/grpcpp.h>
#include <windows.h>

#include "mgr/internal/common/win_files.h"

namespace tolvamgr::quorvex {

std::shared_ptr<grpc::Channel> NewEngineChannel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  grpc::ChannelArguments arguments;
  // Initial and maximum back-off are both 1000 ms, so the pause does not grow with repeated
  // failures.
  const int backoff_ms = static_cast<int>(kEngineReconnectBackoff.count());
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, backoff_ms);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoff_ms);
  return grpc::CreateCustomChannel(target, credentials, arguments);
}

common::Result<std::shared_ptr<grpc::Channel>> DialEngine(const std::string& target,
                                                          const std::string& root_ca) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (root_ca.empty()) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    std::string pem;
    // Returns before any channel exists, so an unreadable certificate file never falls back to
    // plaintext.
    if (common::Error err = common::ReadWholeFile(root_ca, &pem)) return {nullptr, err};
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(pem);
    credentials = grpc::SslCredentials(options);
  }
  auto channel = NewEngineChannel(target, credentials);
  if (!channel) return {nullptr, common::NewError("cannot create a channel to " + target)};
  return {std::move(channel), {}};
}

}  // namespace tolvamgr::quorvex
