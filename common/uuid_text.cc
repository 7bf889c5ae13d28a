/*
 * Formats two 64-bit halves as UUID text, one byte at a time.
 */
#include "common/uuid_text.h"

namespace tolva {

std::string ConfigUuidText(uint64_t low, uint64_t high) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    uint64_t half = i < 8 ? low : high;
    // For i = 9 the shift is 8, giving the second-lowest byte of `high`.
    unsigned byte = static_cast<unsigned>(half >> (8 * (i % 8))) & 0xff;
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xf]);
  }
  return text;
}

}  // namespace tolva
