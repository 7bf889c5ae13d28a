/*
 * Formats into a fixed wide buffer, then writes the text to stdout as UTF-8.
 */
#include "setup/console_print.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

#include "sim/machine/utf.h"

void PrintW(const wchar_t* format, ...) {
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  int n = std::vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
  va_end(args);
  // vswprintf returns a negative value when the text does not fit in 1024 characters with its
  // terminator; nothing is printed then.
  if (n < 0) return;
  std::string text = sim::WideToUtf8(std::wstring(buffer, static_cast<size_t>(n)));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
