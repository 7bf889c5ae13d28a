// The processor's brand text, as the processor itself reports it.

#ifndef TOLVA_ENGINE_PLATFORM_CPU_BRAND_H_
#define TOLVA_ENGINE_PLATFORM_CPU_BRAND_H_

#include <string>

namespace tolva {

// The processor's brand text: the 48 bytes of CPUID leaves 0x80000002 to
// 0x80000004, cut at the first zero byte; empty on a processor without them.
std::string get_cpu_brand();

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_CPU_BRAND_H_
