// The push-side client over the control API's async service, directly on the connection.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_ASYNC_API_WIN_CLIENT_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_ASYNC_API_WIN_CLIENT_H_

#include <chrono>
#include <memory>

#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/tolva_async_api_client.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tolvamgr::quorvex {

// The engine writes nothing when a change stream opens, so an open waits this long for the
// connection instead: a stopped engine then fails the open, and whoever reopens does not spin.
inline constexpr std::chrono::seconds kStreamConnectWait{2};
// An open right after the engine's return sees the channel try within its wait (gRPC adds up to
// a fifth of the back-off as jitter).
static_assert(kEngineReconnectBackoff * 6 / 5 < kStreamConnectWait);

std::shared_ptr<TolvaAsyncAPIClient> NewTolvaAsyncAPIClient(std::shared_ptr<grpc::Channel> conn);

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_ASYNC_API_WIN_CLIENT_H_
