// UTF-8 and wide text. wchar_t is 32 bits on this platform, so a wide string
// holds one code point per element; invalid input becomes U+FFFD.

#ifndef TOLVA_SIM_MACHINE_UTF_H_
#define TOLVA_SIM_MACHINE_UTF_H_

#include <string>
#include <string_view>

namespace sim {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_UTF_H_
