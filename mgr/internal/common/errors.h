// Errors are values. `Error` holds one failure (or none) of any kind that can say what went
// wrong; `MgrError` is the manager's own, with a status; `StatusError` carries an answer code
// of the two APIs. Functions that also give a value answer a `Result`.
#ifndef TOLVA_MGR_INTERNAL_COMMON_ERRORS_H_
#define TOLVA_MGR_INTERNAL_COMMON_ERRORS_H_

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::common {

// What every error kind implements.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
};

// Errors that carry a status.
class ServerError : public ErrorValue {
 public:
  virtual std::any Status() const = 0;
};

// The manager's error; its text is the message alone.
class MgrError : public ServerError {
 public:
  MgrError() = default;
  MgrError(MgrErrorStatus status, std::string message)
      : ErrStatus(status), ErrMessage(std::move(message)) {}
  std::string Error() const override { return ErrMessage; }
  std::any Status() const override { return ErrStatus; }

  MgrErrorStatus ErrStatus = ErrUnknown;
  std::string ErrMessage;
};

// The answer code of the web and external APIs.
using StatusCode = int64_t;

class StatusError : public ErrorValue {
 public:
  virtual StatusCode Code() const = 0;
};

// A failure or none. Copies share the failure, which never changes.
class Error {
 public:
  Error() = default;
  template <typename E>
  requires std::derived_from<std::remove_cvref_t<E>, ErrorValue> Error(
      E&& value)  // NOLINT: any error kind converts
      : value_(std::make_shared<std::remove_cvref_t<E>>(std::forward<E>(value))) {}
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  // Whether there is a failure.
  explicit operator bool() const { return value_ != nullptr; }
  bool ok() const { return value_ == nullptr; }
  // The failure's text; empty when there is none.
  std::string Message() const { return value_ ? value_->Error() : std::string(); }
  const ErrorValue* get() const { return value_.get(); }
  // The failure as kind E, or null.
  template <typename E>
  const E* As() const {
    return dynamic_cast<const E*>(value_.get());
  }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A plain failure with a text (the form of errors that have no status).
Error NewError(std::string text);
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return NewError(log::Sprintf(format, args...));
}

// A value and the failure that may have replaced it; read with `auto [value, err] = ...`.
template <typename T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.ok(); }
};

// A new statusError without a message. The general-error code is refused with the panic
// "FIXME: general error should new with message": a general error always says what failed.
Error NewStatusError(StatusCode code);
Error NewStatusErrorWithMsg(StatusCode code, std::string message);
// The general-error answer code of the APIs.
inline constexpr StatusCode kGeneralErrorCode = 200;

// Whether `err` carries a status of exactly `status`'s type and value: MgrErrorStatus 1 equals
// only MgrErrorStatus 1, never a plain 1. An error without a status logs
// "FIXME: not recognized error: <text>" at error level and compares false.
template <typename S>
bool Compare(const Error& err, const S& status) {
  if (!err) return false;
  if (const auto* server = err.As<ServerError>()) {
    std::any held = server->Status();
    const S* value = std::any_cast<S>(&held);
    return value != nullptr && *value == status;
  }
  log::Errorf("FIXME: not recognized error: %v", err);
  return false;
}

inline bool IsNotFound(const Error& err) {
  return Compare(err, ErrNotFound);
}
inline bool IsAlreadyExists(const Error& err) {
  return Compare(err, ErrAlreadyExists);
}
inline bool IsReserved(const Error& err) {
  return Compare(err, ErrIsReserved);
}

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_ERRORS_H_
