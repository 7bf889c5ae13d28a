// An error that explains another and keeps it: its text says what failed here (usually with
// the cause's text inside), and callers can still find the cause's kind and status by walking
// the chain.
#ifndef TOLVA_MGR_INTERNAL_COMMON_WRAPPED_ERROR_H_
#define TOLVA_MGR_INTERNAL_COMMON_WRAPPED_ERROR_H_

#include <string>
#include <utility>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::common {

class WrappedError : public ErrorValue {
 public:
  WrappedError(std::string text, common::Error cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Error() const override { return text_; }
  const common::Error& Unwrap() const { return cause_; }

 private:
  std::string text_;
  common::Error cause_;
};

// `text` in front of `cause`, which stays reachable through Unwrap and ErrorAs.
inline Error Wrap(std::string text, Error cause) {
  return Error(WrappedError(std::move(text), std::move(cause)));
}

// The error `err` wraps; none when it wraps nothing.
inline Error Unwrap(const Error& err) {
  if (const auto* wrapped = err.As<WrappedError>()) return wrapped->Unwrap();
  return Error();
}

// The first error of kind E on the chain from `err` through its causes, or null.
template <typename E>
const E* ErrorAs(const Error& err) {
  for (Error at = err; at; at = Unwrap(at)) {
    if (const E* found = at.As<E>()) return found;
  }
  return nullptr;
}

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_WRAPPED_ERROR_H_
