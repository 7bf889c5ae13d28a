// The conversion between UTF-8 text, which the engine keeps, and the wide
// text of the platform's wide-character calls.

#ifndef TOLVA_ENGINE_PLATFORM_WIDE_TEXT_H_
#define TOLVA_ENGINE_PLATFORM_WIDE_TEXT_H_

#include <string>
#include <string_view>

namespace tolva {

// UTF-8 to wide text; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);

// Wide text to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view wide);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_WIDE_TEXT_H_
