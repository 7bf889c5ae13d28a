// The answer of a control operation: a code and a text. The codes are the
// canonical gRPC numbers, so the API layer passes them on unchanged; OK has
// an empty text.

#ifndef TOLVA_ENGINE_HOST_STATUS_H_
#define TOLVA_ENGINE_HOST_STATUS_H_

#include <string>
#include <utility>

namespace tolva {

enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kNotFound = 5,
  kAlreadyExists = 6,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
};

class Status {
 public:
  Status() = default;  // OK
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_STATUS_H_
