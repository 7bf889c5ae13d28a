// The manager's one connection to the engine, shared by both clients. It connects lazily, at
// the first call, so an engine that is not running yet is no failure here.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_ENGINE_CONNECTION_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_ENGINE_CONNECTION_H_

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::quorvex {

// Where the engine serves its control API. "localhost" reaches an engine that listens on
// 127.0.0.1 only: the channel tries each address the name resolves to.
inline constexpr const char* kEngineTarget = "localhost:50056";

// A channel to `target`: TLS trusting the PEM certificates of the file `root_ca` (a Windows
// path) when it is set, plaintext when it is empty. A file that cannot be read is an error.
common::Result<std::shared_ptr<grpc::Channel>> DialEngine(const std::string& target,
                                                          const std::string& root_ca);

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_ENGINE_CONNECTION_H_
