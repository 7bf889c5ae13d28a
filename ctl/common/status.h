// The error value every step of a command returns: a status code and a message. Code 0 is
// success; an error that carries no status of its own (an operating-system or parser error)
// has code 2, which is also the status it ends the process with.
#ifndef TOLVA_CTL_COMMON_STATUS_H_
#define TOLVA_CTL_COMMON_STATUS_H_

#include <cstdint>
#include <string>
#include <utility>

namespace tolvactl {

// The code of an error that carries no status.
inline constexpr uint32_t kPlainErrorCode = 2;

class Status {
 public:
  Status() = default;
  Status(uint32_t code, std::string message) : code_(code), message_(std::move(message)) {}

  // An error without a status of its own: code 2.
  static Status Plain(std::string message) { return Status(kPlainErrorCode, std::move(message)); }

  bool ok() const { return code_ == 0; }
  uint32_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  uint32_t code_ = 0;
  std::string message_;
};

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_STATUS_H_
