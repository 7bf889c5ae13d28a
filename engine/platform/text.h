// Text conversion between UTF-8 (the engine's code page everywhere) and the
// UTF-16 of Windows calls, and small OS helpers.

#ifndef TOLVA_ENGINE_PLATFORM_TEXT_H_
#define TOLVA_ENGINE_PLATFORM_TEXT_H_

#include <string>

#include "engine/platform/wide_text.h"

namespace tolva {

inline std::wstring to_wide(const std::string& text, unsigned code_page = kCodePageUtf8) {
  return Widen(text, code_page);
}
inline std::string to_narrow(const std::wstring& text, unsigned code_page = kCodePageUtf8) {
  return Narrow(text, code_page);
}

// True when `text` begins with "\\?\".
bool is_device_path(const std::string& text);

void sleep_seconds(unsigned n);
void sleep_ms(unsigned n);

// Hooks that have no counterpart on this platform.
int remove_stripe_cache_os(const std::string& name);  // always -130
int bar1_os_stub(...);                                // always -1

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_TEXT_H_
