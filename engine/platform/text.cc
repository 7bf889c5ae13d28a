#include "engine/platform/text.h"

#include <windows.h>

namespace tolva {

std::wstring to_wide(const std::string& text, unsigned code_page) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0)
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string to_narrow(const std::wstring& text, unsigned code_page) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

bool is_device_path(const std::string& text) {
  return text.rfind("\\\\?\\", 0) == 0;
}

void sleep_seconds(unsigned n) {
  Sleep(n * 1000);
}
void sleep_ms(unsigned n) {
  Sleep(n);
}

int remove_stripe_cache_os(const std::string&) {
  return -130;
}
int bar1_os_stub(...) {
  return -1;
}

}  // namespace tolva
