/*
 * Reads the processor's brand text through CPUID, 16 bytes from each of three leaves.
 */
#include "engine/platform/cpu_brand.h"

#include <intrin.h>

#include <cstring>

namespace tolva {

std::string get_cpu_brand() {
  int regs[4] = {};
  __cpuid(regs, static_cast<int>(0x80000000u));
  // Compared as unsigned, because leaf numbers from 0x80000000 up are negative as int.
  if (static_cast<unsigned>(regs[0]) < 0x80000004u) return std::string();
  char text[49] = {};
  for (unsigned i = 0; i < 3; ++i) {
    __cpuid(regs, static_cast<int>(0x80000002u + i));
    std::memcpy(text + i * 16, regs, 16);
  }
  return std::string(text, strnlen(text, 48));
}

}  // namespace tolva
