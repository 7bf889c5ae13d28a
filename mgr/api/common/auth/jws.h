// Compact JSON Web Signatures with HMAC: header.claims.signature, each part base64url without
// padding. Only the HMAC methods verify; every other method a header may name, "none"
// included, is refused before any signature is looked at.
#ifndef TOLVA_MGR_API_COMMON_AUTH_JWS_H_
#define TOLVA_MGR_API_COMMON_AUTH_JWS_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::api::auth {

std::string Base64UrlEncode(std::string_view bytes);
// None for a character outside the alphabet, padding, or an impossible length.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// The compact form of {"alg":"HS256","typ":"JWT"} and the claims, signed with `key`.
common::Result<std::string> SignHS256(const nlohmann::json& claims, std::string_view key);

// The claims of a token whose signature `key` makes under the HMAC method its header names
// (HS256, HS384 or HS512). Errors: malformed text and a bad signature give their own texts;
// another method is a TokenInvalid error.
common::Result<nlohmann::json> VerifyHMAC(std::string_view token, std::string_view key);

}  // namespace tolvamgr::api::auth

#endif  // TOLVA_MGR_API_COMMON_AUTH_JWS_H_
