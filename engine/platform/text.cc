/*
 * Thin wrappers over Sleep, a path prefix test and two hooks with fixed results.
 */
#include "engine/platform/text.h"

#include <windows.h>

namespace tolva {

bool is_device_path(const std::string& text) {
  // With position 0, rfind can match only at the start.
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
