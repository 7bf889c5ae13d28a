#include "mgr/internal/quorvex/engine_connection.h"

#include <windows.h>

#include "mgr/internal/common/win_files.h"

namespace tolvamgr::quorvex {

namespace {

common::Result<std::string> ReadWholeFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return {{}, common::WindowsError("open " + path, GetLastError())};
  std::string bytes;
  char buffer[4096];
  DWORD n = 0;
  BOOL ok = TRUE;
  while ((ok = ReadFile(file, buffer, sizeof(buffer), &n, nullptr)) && n > 0)
    bytes.append(buffer, n);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) return {{}, common::WindowsError("read " + path, error)};
  return {std::move(bytes), {}};
}

}  // namespace

common::Result<std::shared_ptr<grpc::Channel>> DialEngine(const std::string& target,
                                                          const std::string& root_ca) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (root_ca.empty()) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    auto [pem, err] = ReadWholeFile(root_ca);
    if (err) return {nullptr, err};
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(pem);
    credentials = grpc::SslCredentials(options);
  }
  auto channel = grpc::CreateChannel(target, credentials);
  if (!channel) return {nullptr, common::NewError("cannot create a channel to " + target)};
  return {std::move(channel), {}};
}

}  // namespace tolvamgr::quorvex
