#include "engine/api/echoed_text.h"

namespace tolva {

std::string EchoedText(std::string_view text) {
  if (text.size() <= kEchoedTextLimit) return std::string(text);
  size_t end = kEchoedTextLimit;
  // Back off continuation bytes so a multi-byte character is not split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace tolva
