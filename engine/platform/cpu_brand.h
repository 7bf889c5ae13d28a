// The processor's brand text, as the processor itself reports it.

#ifndef TOLVA_ENGINE_PLATFORM_CPU_BRAND_H_
#define TOLVA_ENGINE_PLATFORM_CPU_BRAND_H_

#include <string>

namespace tolva {

// The 48 bytes of the extended identification leaves 0x80000002 to
// 0x80000004, up to the first zero byte; empty when the processor has no
// such leaves.
std::string get_cpu_brand();

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_CPU_BRAND_H_
