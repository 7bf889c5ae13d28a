// The reference the field and parity tests check the table-driven arithmetic against.
#ifndef TOLVA_ENGINE_GPU_DEVICE_GF256_TEST_UTIL_H_
#define TOLVA_ENGINE_GPU_DEVICE_GF256_TEST_UTIL_H_

#include <cstdint>

namespace tolva::device {

// Shift-and-add multiplication, reduced by the polynomial bit by bit.
inline uint8_t SlowMul(uint8_t a, uint8_t b) {
  unsigned x = a, acc = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1 << bit)) acc ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(acc);
}

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_GF256_TEST_UTIL_H_
