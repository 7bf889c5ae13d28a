// The bearer tokens of both APIs: HS256 JSON Web Tokens whose claims are "authorized" (true),
// "user_id" (the id in decimal, as text) and "ts" (nanoseconds since the Unix epoch at
// creation). They carry no expiry: an authenticator keeps the token it issued last per user,
// with its time of issue, and accepts only that one within its lifespan.
#ifndef TOLVA_MGR_API_COMMON_AUTH_TOKENS_H_
#define TOLVA_MGR_API_COMMON_AUTH_TOKENS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mgr/api/common/auth/clock.h"
#include "mgr/api/common/auth/signing_keys.h"
#include "mgr/api/common/auth/token_errors.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/user/rbac_manager.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::api::auth {

inline constexpr Duration AccessTokenLifespan = std::chrono::hours(1);
inline constexpr Duration RefreshTokenLifespan = std::chrono::hours(6);
inline constexpr Duration AdminTokenLifespan = std::chrono::hours(24);

// What the authenticators are handed: the configuration's uuid (GetUUID of MGRConfig) and the
// user lookup (GetUser of UserManager).
using UUIDProvider = std::function<std::string()>;
using UserStore = std::function<common::Result<user::User>(uint64_t)>;

// An accepted token.
class AccessToken {
 public:
  virtual ~AccessToken() = default;
  virtual bool HasPermission(const user::RBACManager& rbac, common::RBACResource resource,
                             common::RBACAction action) const = 0;
  virtual uint64_t UserId() const = 0;
};

// A session token: its permissions follow its user's role.
class UserToken : public AccessToken {
 public:
  explicit UserToken(user::User user) : user_(std::move(user)) {}
  bool HasPermission(const user::RBACManager& rbac, common::RBACResource resource,
                     common::RBACAction action) const override {
    return rbac.CheckPermission(user_.Role, resource, action);
  }
  uint64_t UserId() const override { return user_.ID; }
  const user::User& User() const { return user_; }

 private:
  user::User user_;
};

// An admin token of the external API: every permission, user id 0.
class AdminToken : public AccessToken {
 public:
  bool HasPermission(const user::RBACManager&, common::RBACResource,
                     common::RBACAction) const override {
    return true;
  }
  uint64_t UserId() const override { return 0; }
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual common::Result<std::shared_ptr<AccessToken>> ParseAccess(std::string_view token) = 0;
};

// A signed token for the user, created now.
common::Result<std::string> SignNewToken(uint64_t user_id, TimePoint now, std::string_view key);
// The user id of a token that verifies with `key`; the verifier's errors, ErrTokenInvalid
// when "user_id" is missing or no text, or ParseUint64's error for a text that is no number.
common::Result<uint64_t> VerifiedUserId(std::string_view token, std::string_view key);

// Whether two token texts are the same, in time that does not depend on where they differ.
bool SameToken(std::string_view a, std::string_view b);

}  // namespace tolvamgr::api::auth

#endif  // TOLVA_MGR_API_COMMON_AUTH_TOKENS_H_
