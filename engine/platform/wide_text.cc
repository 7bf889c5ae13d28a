/*
 * Converts in two passes: the first call measures the result, the second fills a string of that
 * size. Empty input and a failed measurement both give an empty string.
 */
#include "engine/platform/wide_text.h"

#include <windows.h>

namespace tolva {

std::wstring Widen(std::string_view utf8, unsigned code_page) {
  // The Windows call rejects a length of 0.
  if (utf8.empty()) return {};
  int size = static_cast<int>(utf8.size());
  // An explicit size means no terminator is counted or added.
  int length = MultiByteToWideChar(code_page, 0, utf8.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(code_page, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(std::wstring_view wide, unsigned code_page) {
  if (wide.empty()) return {};
  int size = static_cast<int>(wide.size());
  int length = WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

}  // namespace tolva
