/*
 * Decodes one sequence at a time: the lead byte gives the length and the first bits, each
 * continuation byte adds six more, and the finished code point is checked for range. Empty text is
 * valid.
 */
#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace tolva {

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t code;
    if (byte >= 0xC2 && byte <= 0xDF) {
      extra = 1;
      code = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      extra = 2;
      code = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
    }
    // Must come before the loop, which reads up to text[i + extra].
    if (i + extra >= text.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // E0 80 80, for example, decodes to 0, which fits in one byte.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000)) return false;  // overlong
    if (code >= 0xD800 && code <= 0xDFFF) return false;                                // surrogate
    // F4 90 80 80 has a permitted lead but decodes to 0x110000.
    if (code > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace tolva
