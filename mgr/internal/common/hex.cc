/*
 * Converts between bytes and hex text, two digits per byte with the high half first.
 */
#include "mgr/internal/common/hex.h"

namespace tolvamgr::common {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // Byte 175 gives 10 and 15, so "af".
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

std::vector<unsigned char> Unhex(std::string_view text) {
  std::vector<unsigned char> bytes;
  // Comparing i + 1 avoids subtracting from an unsigned size, which would wrap for empty text;
  // "abc" yields one byte, 171.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = HexDigit(text[i]);
    int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return bytes;
}

}  // namespace tolvamgr::common
