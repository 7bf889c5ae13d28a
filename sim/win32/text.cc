/*
 * Converts strings for the Windows calls and copies results into buffers the callers own. A result
 * that does not fit leaves the buffer untouched.
 */
#include "sim/win32/text.h"

#include <cstring>
#include <cwchar>

#include "sim/machine/utf.h"

namespace sim::win32 {

std::string Narrow(LPCWSTR text) {
  return text ? WideToUtf8(text) : std::string();
}

std::wstring Widen(std::string_view utf8) {
  return Utf8ToWide(utf8);
}

// For "abc" a size of 4 copies and returns 3, while a size of 3 writes nothing and returns 4. A
// null buffer asks for the needed size.
DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
  if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

}  // namespace sim::win32
