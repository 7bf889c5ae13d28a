// The manager's one connection to the engine, which both clients share. Nothing is dialled
// before the first call, so an engine that has not started yet does not fail it.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_ENGINE_CONNECTION_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_ENGINE_CONNECTION_H_

#include <chrono>
#include <memory>
#include <string>

#include "mgr/internal/common/errors.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace tolvamgr::quorvex {

// Where the engine serves its control API. "localhost" reaches an engine that listens on
// 127.0.0.1 only: the channel tries each address the name resolves to.
inline constexpr const char* kEngineTarget = "localhost:50056";

// The longest pause between two connection attempts while the engine is away. The engine runs
// on this machine, so an attempt costs next to nothing; gRPC's own back-off grows to two minutes,
// and a restarted engine would go unseen that long while every open of a change stream (which
// waits kStreamConnectWait) failed.
inline constexpr std::chrono::milliseconds kEngineReconnectBackoff{1000};

// A channel to the engine at `target` over `credentials`: while the engine is away it tries
// again at most kEngineReconnectBackoff apart.
std::shared_ptr<grpc::Channel> NewEngineChannel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials);

// A channel to `target`: TLS trusting the PEM certificates of the file `root_ca` (a Windows
// path) when it is set, plaintext when it is empty. A file that cannot be read is an error.
common::Result<std::shared_ptr<grpc::Channel>> DialEngine(const std::string& target,
                                                          const std::string& root_ca);

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_ENGINE_CONNECTION_H_
