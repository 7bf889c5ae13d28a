// The keys the tokens are signed with. A per-kind prefix keeps a token from verifying as a
// different kind; the configuration's uuid follows, so a new configuration file or
// a new engine identity ends every token; and a secret of this installation ends the key. The
// uuid is no secret (the engine identity is public through its version call), so without the
// installation's secret anyone could sign tokens; the secret never leaves the service's conf
// folder.
#ifndef TOLVA_MGR_API_COMMON_AUTH_SIGNING_KEYS_H_
#define TOLVA_MGR_API_COMMON_AUTH_SIGNING_KEYS_H_

#include <string>
#include <string_view>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::api::auth {

enum class TokenKind { kAccess, kRefresh, kAdmin };

// The fixed prefix of a kind: 9, 11 and 15 printable characters.
std::string_view KeyPrefix(TokenKind kind);
std::string SigningKey(TokenKind kind, std::string_view uuid, std::string_view secret);

inline constexpr size_t kTokenSecretBytes = 32;
// "<install>\conf\tolva_mgr_token.key".
std::string TokenSecretPath();
// The installation's secret kept in the file at `path` (a Windows path): read when the file
// exists, otherwise made from 32 random bytes and written there first, open to the service's
// account and the administrators only. Two processes that race to make it end with the same
// secret. A damaged file is an error, never silently replaced (that would end every session
// without saying why).
common::Result<std::string> LoadOrCreateTokenSecret(const std::string& path);

}  // namespace tolvamgr::api::auth

#endif  // TOLVA_MGR_API_COMMON_AUTH_SIGNING_KEYS_H_
