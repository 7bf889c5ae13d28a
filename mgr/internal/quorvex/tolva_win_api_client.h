// The engine client over the control API's public service: one unary call per operation,
// made through the connection wrapper, with the reply turned into the manager's records.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_WIN_API_CLIENT_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_WIN_API_CLIENT_H_

#include <memory>

#include "mgr/internal/quorvex/tolva_api_client.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tolvamgr::quorvex {

// A client over `conn`; it holds nothing besides its stub, so any number of tasks share it.
std::shared_ptr<TolvaAPIClient> NewTolvaAPIClient(std::shared_ptr<grpc::Channel> conn);

// The text of every operation this platform's engine does not offer.
inline constexpr const char* kNotSupported = "not supported";

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_WIN_API_CLIENT_H_
