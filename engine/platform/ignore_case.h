// The case-insensitive compare of the engine's names and keywords, which are
// ASCII: letters compare without case, every other character exactly.

#ifndef TOLVA_ENGINE_PLATFORM_IGNORE_CASE_H_
#define TOLVA_ENGINE_PLATFORM_IGNORE_CASE_H_

#include <algorithm>
#include <string_view>

namespace tolva {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_IGNORE_CASE_H_
