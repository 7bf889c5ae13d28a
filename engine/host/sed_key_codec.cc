/*
 * Turns a drive key into its stored text and back, keeping no state between calls. Encoding
 * combines first and writes hex digits second; decoding undoes the two in reverse order. The form
 * test runs the full hex conversion, so a matching prefix alone is not enough.
 */
#include "engine/host/sed_key_codec.h"

#include "engine/host/protected_sed_key.h"

namespace tolva {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Upper-case digits give -1, so "3A" is refused while "3a" gives 3 and 10.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// False when `text` is not an even run of lower-case hex digits.
bool FromHex(std::string_view text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  bytes->reserve(text.size() / 2);  // no regrowth leaves key bytes behind
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

}  // namespace

std::string CombineSedKey(std::string_view key, std::string_view identifier) {
  std::string out(key);
  size_t n = identifier.size();
  if (n == 0) return out;
  // With a 3-byte identifier, key bytes 0, 1, 2 and 3 take identifier bytes 2, 1, 0 and 2.
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= identifier[n - 1 - (i % n)];
  return out;
}

std::string EncodeSedKey(std::string_view key, std::string_view identifier) {
  std::string stored(kHexForm);
  std::string combined = CombineSedKey(key, identifier);
  // Unsigned, so that 0xe4 picks digits 14 and 4; a negative char would index before the table.
  for (unsigned char c : combined) {
    stored.push_back(kHexDigits[c >> 4]);
    stored.push_back(kHexDigits[c & 0xF]);
  }
  ForgetSedKey(&combined);
  return stored;
}

bool IsHexForm(std::string_view stored) {
  std::string combined;
  bool hex = stored.substr(0, kHexForm.size()) == kHexForm &&
             FromHex(stored.substr(kHexForm.size()), &combined);
  ForgetSedKey(&combined);
  return hex;
}

std::string DecodeSedKey(std::string_view stored, std::string_view identifier) {
  std::string combined;
  // Text that fails the prefix or digit test is taken whole as combined bytes.
  if (!(stored.substr(0, kHexForm.size()) == kHexForm &&
        FromHex(stored.substr(kHexForm.size()), &combined))) {
    combined = std::string(stored);
  }
  // The combined bytes are as good as the key: wiped once undone.
  std::string key = CombineSedKey(combined, identifier);
  ForgetSedKey(&combined);
  return key;
}

}  // namespace tolva
