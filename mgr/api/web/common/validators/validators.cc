/*
 * Two independent checks on text, both measuring length in bytes. The address check applies its
 * length limits first and the regular expression last, so that only short input reaches the
 * pattern. The password check decodes UTF-8 one character at a time, classes each through ICU and
 * stops at the first one not allowed.
 */
#include "mgr/api/web/common/validators/validators.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <regex>
#include <string>

namespace tolvamgr::api::web::validators {

namespace {

constexpr size_t kMaxLocalPart = 64;
constexpr size_t kMaxDomain = 255;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxPassword = 64;

const std::regex& EmailPattern() {
  static const std::regex pattern(
      R"(^[-!#$%&'*+/0-9=?A-Z^_a-z`{|}~](\.?[-!#$%&'*+/0-9=?A-Z^_a-z`{|}~])*@[a-zA-Z0-9](-*\.?[a-zA-Z0-9])*\.[a-zA-Z](-?[a-zA-Z0-9])+$)",
      std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

constexpr std::string_view kSpecials = R"(!@#$%^&*()_+-=[]{}|;:,.<>?/\"')";

// Splits at every `sep`, empty pieces included.
template <typename Fn>
bool AllPieces(std::string_view text, char sep, Fn&& fn) {
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    if (!fn(text.substr(start, end == std::string_view::npos ? end : end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool EmailValid(std::string_view email) {
  if (email.empty()) return false;
  size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);
  if (local.size() > kMaxLocalPart || domain.size() > kMaxDomain) return false;
  // An empty label passes this length test and is left for the pattern to refuse.
  if (!AllPieces(domain, '.', [](std::string_view label) { return label.size() <= kMaxLabel; })) {
    return false;
  }
  // Bounded input (at most 321 bytes here), so the pattern's backtracking stays small.
  return std::regex_match(email.begin(), email.end(), EmailPattern());
}

bool PasswordValid(std::string_view password) {
  // Three two-byte letters and two digits make 8 bytes, so five characters can be long enough.
  if (password.size() < kMinPassword || password.size() > kMaxPassword) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(password.data());
  const auto length = static_cast<int32_t>(password.size());
  bool letter = false;
  bool digit = false;
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Moves i past the whole sequence, and gives a negative c for ill-formed bytes.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    if ((U_GET_GC_MASK(c) & U_GC_L_MASK) != 0) {
      letter = true;
    } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      digit = true;
    } else if (c >= 0x80 || kSpecials.find(static_cast<char>(c)) == std::string_view::npos) {
      // The range test must come before the cast to char: U+2021 would be cut to 0x21 and pass as
      // an exclamation mark. Spaces, control characters and separate combining accents are refused
      // here too.
      return false;
    }
  }
  return letter && digit;
}

}  // namespace tolvamgr::api::web::validators
