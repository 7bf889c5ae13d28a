// One check of well-formed UTF-8 for the engine and the command-line tool: a protobuf string
// field or a JSON answer holding anything else fails at the far end, not where it was made.

#ifndef TOLVA_COMMON_UTF8_H_
#define TOLVA_COMMON_UTF8_H_

#include <string_view>

namespace tolva {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing past
// U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace tolva

#endif  // TOLVA_COMMON_UTF8_H_
