/*
 * Makes and checks the signed token texts. SignNewToken puts the user id and the time into the
 * claims and signs them; VerifiedUserId checks the signature first and only then reads the id.
 * Neither judges a token's age.
 */
#include "mgr/api/common/auth/tokens.h"

#include <openssl/crypto.h>

#include "mgr/api/common/auth/jws.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::auth {

const common::Error ErrTokenInvalid = common::Error(TokenInvalid("token is invalid"));
const common::Error ErrSessionExpired = common::Error(SessionExpired());

common::Result<std::string> SignNewToken(uint64_t user_id, TimePoint now, std::string_view key) {
  // The id goes in as text because VerifiedUserId refuses a number there.
  nlohmann::json claims = {
      {"authorized", true},
      {"user_id", std::to_string(user_id)},
      {"ts",
       static_cast<int64_t>(
           std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())},
  };
  return SignHS256(claims, key);
}

common::Result<uint64_t> VerifiedUserId(std::string_view token, std::string_view key) {
  auto [claims, err] = VerifyHMAC(token, key);
  if (err) return {0, err};
  auto user_id = claims.find("user_id");
  if (user_id == claims.end() || !user_id->is_string()) return {0, ErrTokenInvalid};
  return common::ParseUint64(user_id->get<std::string>());
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both texts.
bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolvamgr::api::auth
