// The conversion between UTF-8 text, which the engine keeps, and the wide
// text of the platform's wide-character calls.

#ifndef TOLVA_ENGINE_PLATFORM_WIDE_TEXT_H_
#define TOLVA_ENGINE_PLATFORM_WIDE_TEXT_H_

#include <string>
#include <string_view>

namespace tolva {

inline constexpr unsigned kCodePageUtf8 = 65001;

// Text of `code_page` (UTF-8 unless said) to wide text; invalid sequences
// become U+FFFD.
std::wstring Widen(std::string_view text, unsigned code_page = kCodePageUtf8);

// Wide text to text of `code_page` (UTF-8 unless said); unpaired surrogates
// become U+FFFD.
std::string Narrow(std::wstring_view wide, unsigned code_page = kCodePageUtf8);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_WIDE_TEXT_H_
