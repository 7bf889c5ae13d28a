// Pool tags as the kernel shows them: four characters, the first in the low
// byte.

#ifndef TOLVA_KERNEL_TOLVADRIVER_DLL_POOL_TAG_H_
#define TOLVA_KERNEL_TOLVADRIVER_DLL_POOL_TAG_H_

#include <cstdint>

namespace tolvadrv {

constexpr uint32_t Tag(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

}  // namespace tolvadrv

#endif  // TOLVA_KERNEL_TOLVADRIVER_DLL_POOL_TAG_H_
