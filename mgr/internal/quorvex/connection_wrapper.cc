/*
 * Translates gRPC statuses into the manager's errors and ties a call context to a manager token.
 * ConvertStatus gives the converted form that Invoke returns, TransportError keeps the status
 * itself, and both draw on StatusCodeName for the code's text. CallBinding has to be set up before
 * the call starts, since it sets the deadline.
 */
#include "mgr/internal/quorvex/connection_wrapper.h"

#include "mgr/internal/log/printf.h"

namespace tolvamgr::quorvex {

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      // For example, the number 17 gives "Code(17)".
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

common::Error ConvertStatus(const grpc::Status& status) {
  if (status.ok()) return common::Error();
  std::string message = status.error_message();
  // An UNAVAILABLE status without a message thus reads "Unavailable" instead of an empty error.
  if (message.empty()) message = StatusCodeName(status.error_code());
  return common::MgrError(common::ErrInternal, std::move(message));
}

std::string RPCStatusError::Error() const {
  return log::Sprintf("rpc error: code = %s desc = %s", StatusCodeName(status_.error_code()),
                      status_.error_message());
}

common::Error TransportError(const grpc::Status& status) {
  if (status.ok()) return common::Error();
  return common::Error(RPCStatusError(status));
}

CallBinding::CallBinding(const services::Context& ctx, grpc::ClientContext* call) {
  auto steady_deadline = ctx.Deadline();
  auto now = std::chrono::steady_clock::now();
  // The maximum time point stands for no deadline. It is replaced by 300 seconds here, because
  // adding the huge remainder to the system clock below could overflow.
  auto left = steady_deadline == services::SteadyTime::max()
                  ? std::chrono::steady_clock::duration(kDefaultCallTimeout)
                  : steady_deadline - now;
  // The token counts on the steady clock but the call is given a system clock time, so the time
  // left is carried over: 5 seconds left becomes now plus 5 seconds. A deadline already past stays
  // in the past, and the call fails with DEADLINE_EXCEEDED.
  call->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  // If the token is already cancelled, the callback runs right here, before the call starts. The
  // optional is filled in place because a stop_callback can be neither copied nor moved.
  on_stop_.emplace(ctx.Token(), Cancel{call});
}

}  // namespace tolvamgr::quorvex
