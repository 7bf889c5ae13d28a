// MultiByteToWideChar and WideCharToMultiByte: every code page is UTF-8 here.

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "sim/machine/utf.h"

namespace {

// The ANSI and OEM code pages pass as UTF-8 too; other code pages make both conversions fail with
// an invalid parameter error.
bool KnownCodePage(UINT cp) {
  return cp == CP_UTF8 || cp == CP_ACP || cp == CP_OEMCP;
}

// Decodes and encodes again: a malformed sequence that the decoder replaces or drops does not come
// back as the same bytes.
bool ValidUtf8(std::string_view s) {
  std::wstring wide = sim::Utf8ToWide(s);
  return sim::WideToUtf8(wide) == s;
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (!KnownCodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative count means a NUL-terminated string whose terminator is converted as well, so "abc"
  // gives 4. With an explicit count no terminator is added.
  size_t length =
      cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  std::string_view input(lpMultiByteStr, length);
  if ((dwFlags & MB_ERR_INVALID_CHARS) && !ValidUtf8(input)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  std::wstring wide = sim::Utf8ToWide(input);
  // A zero-sized buffer asks for the length needed, so the output pointer is not touched.
  if (cchWideChar == 0) return static_cast<int>(wide.size());
  // All or nothing: a short buffer gets no partial text.
  if (wide.size() > static_cast<size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(lpWideCharStr, wide.data(), wide.size());
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR, LPBOOL lpUsedDefaultChar) {
  if (!KnownCodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length =
      cchWideChar < 0 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  std::wstring_view input(lpWideCharStr, length);
  if (dwFlags & WC_ERR_INVALID_CHARS) {
    for (wchar_t c : input) {
      // Each wchar_t is taken as a whole code point, so surrogates are refused even in pairs.
      if (static_cast<uint32_t>(c) > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
    }
  }
  // Set before the size checks, so length queries and short buffers report it too.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
  std::string utf8 = sim::WideToUtf8(input);
  if (cbMultiByte == 0) return static_cast<int>(utf8.size());
  if (utf8.size() > static_cast<size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpMultiByteStr, utf8.data(), utf8.size());
  return static_cast<int>(utf8.size());
}
