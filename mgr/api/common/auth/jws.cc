/*
 * Turns claims into signed tokens and back, on top of a base64url codec. Signing computes the MAC
 * over the encoded "header.claims" text and appends it as the third part. Verifying checks the
 * number of parts, header, claims, method and signature in that order, and the first failure
 * decides the error. Claims reach the caller only after the signature has matched.
 */
#include "mgr/api/common/auth/jws.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "mgr/api/common/auth/token_errors.h"

namespace tolvamgr::api::auth {

namespace {

// The position of a character is its six-bit value. Sextet is the inverse, so the two must change
// together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Null for any other name, the empty one included; VerifyHMAC turns that into a refusal.
const EVP_MD* HmacDigest(const std::string& alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::optional<std::string> Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty key is still a key: HMAC wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(md, key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four, so it may reserve slightly more than is written: 2 bytes
  // reserve 4 and yield 3.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the cast, a byte from 0x80 up could be negative where char is signed and would spill
  // into the neighbouring bits.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47 and gives "Zm9v".
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte needs two characters, two need three; the missing low bits are zero. "f"
  // gives 25 and 32, so "Zg".
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A single leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Sextet(c);
    if (v < 0) return std::nullopt;
    // acc is never cleared: old bits run out at the top, which is well defined for unsigned, and
    // the mask below picks the new byte. For "Zg", acc is 25 * 64 + 32 = 1632 after 12 bits;
    // shifted right by 4 it is 102, "f", and the last four bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

common::Result<std::string> SignHS256(const nlohmann::json& claims, std::string_view key) {
  static const std::string kHeader = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signing_input = kHeader + "." + Base64UrlEncode(claims.dump());
  auto mac = Mac(EVP_sha256(), key, signing_input);
  if (!mac) return {{}, common::NewError("failed to sign the token")};
  return {signing_input + "." + Base64UrlEncode(*mac), common::Error()};
}

common::Result<nlohmann::json> VerifyHMAC(std::string_view token, std::string_view key) {
  size_t first = token.find('.');
  // npos is passed on as it is, because npos + 1 would wrap to 0 and search from the start.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return {{}, common::NewError("token contains an invalid number of segments")};
  }
  std::string_view header_part = token.substr(0, first);
  std::string_view claims_part = token.substr(first + 1, second - first - 1);
  std::string_view signature_part = token.substr(second + 1);

  auto header_text = Base64UrlDecode(header_part);
  if (!header_text) return {{}, common::NewError("could not base64 decode header")};
  // With exceptions off, bad JSON yields a discarded value, which is no object, so the next check
  // catches both malformed text and other JSON types.
  nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return {{}, common::NewError("could not JSON decode header")};
  auto claims_text = Base64UrlDecode(claims_part);
  if (!claims_text) return {{}, common::NewError("could not base64 decode claim")};
  nlohmann::json claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!claims.is_object()) return {{}, common::NewError("could not JSON decode claim")};

  auto alg = header.find("alg");
  // A missing or non-string "alg" becomes the empty name, which has no digest.
  std::string method = alg != header.end() && alg->is_string() ? alg->get<std::string>() : "";
  const EVP_MD* md = HmacDigest(method);
  if (md == nullptr) {
    return {
        {},
        common::Error(TokenInvalid("unexpected signing method: " + method + ": token is invalid"))};
  }
  auto signature = Base64UrlDecode(signature_part);
  if (!signature) return {{}, common::NewError("could not base64 decode signature")};
  // The MAC covers the text as received, not a re-encoding of the parsed JSON, so the sender's key
  // order and spacing do not matter.
  auto expected = Mac(md, key, token.substr(0, second));
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both. Its
  // running time does not depend on where they differ.
  if (!expected || expected->size() != signature->size() ||
      CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
    return {{}, common::NewError("signature is invalid")};
  }
  return {std::move(claims), common::Error()};
}

}  // namespace tolvamgr::api::auth
