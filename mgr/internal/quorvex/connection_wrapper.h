// The one way the manager makes a unary call to the engine: a fresh call context per call,
// the caller's deadline (else the start-up's), a token that cancels the call in flight, and a
// failed status turned into the manager's error.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_CONNECTION_WRAPPER_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_CONNECTION_WRAPPER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <grpcpp/grpcpp.h>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::quorvex {

// The deadline of a call whose token has none: what the start-up allows an engine call.
inline constexpr std::chrono::seconds kDefaultCallTimeout{300};

// The name gRPC gives a status code ("Unavailable", "DeadlineExceeded"...), "Code(<n>)" for a
// number it has no name for.
std::string StatusCodeName(grpc::StatusCode code);

// A failed status as the manager's error: MgrError 4 with the status's message, or with the
// code's name when the message is empty. None for an OK status.
common::Error ConvertStatus(const grpc::Status& status);

// A failed status as it came from the transport, for the callers that take it unconverted:
// its text is "rpc error: code = <name> desc = <message>".
class RPCStatusError : public common::ErrorValue {
 public:
  explicit RPCStatusError(grpc::Status status) : status_(std::move(status)) {}
  std::string Error() const override;
  grpc::StatusCode Code() const { return status_.error_code(); }
  std::string Message() const { return status_.error_message(); }

 private:
  grpc::Status status_;
};
common::Error TransportError(const grpc::Status& status);

// Binds one gRPC call context to a manager token for the call's life: sets the deadline and
// cancels the call when the token is cancelled. Declare it after the ClientContext, so that the
// cancellation is unregistered before the context goes away.
class CallBinding {
 public:
  CallBinding(const services::Context& ctx, grpc::ClientContext* call);
  CallBinding(const CallBinding&) = delete;
  CallBinding& operator=(const CallBinding&) = delete;

 private:
  struct Cancel {
    grpc::ClientContext* call;
    void operator()() const { call->TryCancel(); }
  };
  std::optional<std::stop_callback<Cancel>> on_stop_;
};

// The connection as the synchronous client's stub sees it.
template <typename Stub>
class ConnectionWrapper {
 public:
  explicit ConnectionWrapper(std::shared_ptr<grpc::Channel> conn)
      : conn_(conn), stub_(std::move(conn)) {}

  // Carries out one unary call of `method` and converts its error.
  template <typename Request, typename Reply>
  common::Error Invoke(const services::Context& ctx,
                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
                       const Request& request, Reply* reply) {
    grpc::ClientContext call;
    CallBinding binding(ctx, &call);
    return ConvertStatus((stub_.*method)(&call, request, reply));
  }

  const std::shared_ptr<grpc::Channel>& conn() const { return conn_; }

 private:
  std::shared_ptr<grpc::Channel> conn_;
  Stub stub_;
};

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_CONNECTION_WRAPPER_H_
