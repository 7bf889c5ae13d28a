#include "mgr/internal/quorvex/engine_connection.h"

#include <windows.h>

#include "mgr/internal/common/win_files.h"

namespace tolvamgr::quorvex {

common::Result<std::shared_ptr<grpc::Channel>> DialEngine(const std::string& target,
                                                          const std::string& root_ca) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (root_ca.empty()) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    std::string pem;
    if (common::Error err = common::ReadWholeFile(root_ca, &pem)) return {nullptr, err};
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(pem);
    credentials = grpc::SslCredentials(options);
  }
  auto channel = grpc::CreateChannel(target, credentials);
  if (!channel) return {nullptr, common::NewError("cannot create a channel to " + target)};
  return {std::move(channel), {}};
}

}  // namespace tolvamgr::quorvex
