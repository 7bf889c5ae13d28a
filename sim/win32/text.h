// Conversions between the wide and narrow strings of the Windows calls and
// the UTF-8 text the machine model keeps.

#ifndef TOLVA_SIM_WIN32_TEXT_H_
#define TOLVA_SIM_WIN32_TEXT_H_

#include <string>
#include <string_view>

#include <windows.h>

namespace sim::win32 {

std::string Narrow(LPCWSTR text);  // null gives empty text
std::wstring Widen(std::string_view utf8);

// Copies `text` and its zero into a buffer of `size` characters. Returns the
// length copied (without the zero), or, when it does not fit, the size needed
// including the zero (the GetEnvironmentVariable convention).
DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD size);
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_TEXT_H_
