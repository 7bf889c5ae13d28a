/*
 * Picks the login mechanism for an SMTP session and builds the bytes each one sends, keeping no
 * state between calls. A caller gives the offered names to ChooseAuth, then passes the output of
 * PlainResponse or CramMd5Response through Base64Encode before it goes on the wire. For CRAM-MD5
 * the server's challenge must first go through Base64Decode, because the HMAC covers the decoded
 * bytes.
 */
#include "mgr/internal/notification/smtp_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

namespace tolvamgr::notification {
namespace {

// Only the offered name is upper-cased, so `name` must be given in capitals. The four-iterator
// std::equal compares lengths too: "PLAINX" does not match "PLAIN".
bool Offers(const std::vector<std::string>& offered, std::string_view name) {
  return std::any_of(offered.begin(), offered.end(), [name](const std::string& m) {
    return std::equal(m.begin(), m.end(), name.begin(), name.end(), [](char a, char b) {
      return std::toupper(static_cast<unsigned char>(a)) == b;
    });
  });
}

}  // namespace

std::string_view MechanismName(AuthMechanism mechanism) {
  switch (mechanism) {
    case AuthMechanism::kCramMd5:
      return "CRAM-MD5";
    case AuthMechanism::kLogin:
      return "LOGIN";
    case AuthMechanism::kPlain:
      return "PLAIN";
  }
  return "PLAIN";
}

AuthMechanism ChooseAuth(const std::vector<std::string>& offered) {
  if (Offers(offered, "CRAM-MD5")) return AuthMechanism::kCramMd5;
  if (Offers(offered, "LOGIN") && !Offers(offered, "PLAIN")) return AuthMechanism::kLogin;
  return AuthMechanism::kPlain;
}

std::string PlainResponse(std::string_view user, std::string_view password) {
  std::string out;
  // The NULs are pushed as single characters, since appending "\0" as a C string would add
  // nothing.
  out.push_back('\0');
  out.append(user);
  out.push_back('\0');
  out.append(password);
  return out;
}

std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(user);
  out.push_back(' ');
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 8. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  // "TQ==" decodes to n = 3 with two pads, which leaves the one byte "M".
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  *bytes = std::move(out);
  return true;
}

}  // namespace tolvamgr::notification
