// The refusals of the token checks. Every error of the TokenInvalid kind counts as "token is
// invalid" (IsTokenInvalid), also when its text says more, as the refusal of a token whose
// header names a method other than HMAC does.
#ifndef TOLVA_MGR_API_COMMON_AUTH_TOKEN_ERRORS_H_
#define TOLVA_MGR_API_COMMON_AUTH_TOKEN_ERRORS_H_

#include <string>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::api::auth {

class TokenInvalid : public common::ErrorValue {
 public:
  explicit TokenInvalid(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

class SessionExpired : public common::ErrorValue {
 public:
  std::string Error() const override { return "session is expired"; }
};

extern const common::Error ErrTokenInvalid;    // "token is invalid"
extern const common::Error ErrSessionExpired;  // "session is expired"

// Whether the error is, or wraps, ErrTokenInvalid.
inline bool IsTokenInvalid(const common::Error& err) {
  return err.As<TokenInvalid>() != nullptr;
}
inline bool IsSessionExpired(const common::Error& err) {
  return err.As<SessionExpired>() != nullptr;
}

}  // namespace tolvamgr::api::auth

#endif  // TOLVA_MGR_API_COMMON_AUTH_TOKEN_ERRORS_H_
