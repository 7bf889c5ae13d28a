// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1
// (0x11D) and the generator 2, as the second parity of RAID6 uses it.
// Device code: the tables are constant arrays.

#ifndef TOLVA_ENGINE_GPU_DEVICE_GF256_H_
#define TOLVA_ENGINE_GPU_DEVICE_GF256_H_

#include <cstdint>

namespace tolva::device {

constexpr unsigned kGfPolynomial = 0x11D;

// kGfExp[i] = 2^i for i in 0 .. 509 (twice round, so that a sum of two logs
// needs no reduction); kGfLog[a] = log2(a) for a != 0, kGfLog[0] = 0.
extern const uint8_t kGfExp[510];
extern const uint8_t kGfLog[256];

uint8_t GfMul(uint8_t a, uint8_t b);

// Multiplicative inverse; 0 has none and gives 0.
uint8_t GfInv(uint8_t a);

// a / b; b = 0 gives 0.
uint8_t GfDiv(uint8_t a, uint8_t b);

// 2^e for any e (taken mod 255, so negative e gives the inverse power).
uint8_t GfPow2(int e);

// 2 * a, the step of the Horner scheme: a shift, reduced by 0x1D.
inline uint8_t GfMul2(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
}

// GfMul2 on the eight bytes of a word at once. The bytes whose top bit is
// set become 0xFF in `reduce` ((high << 1) - (high >> 7) borrows only inside
// each byte), which selects the 0x1D reduction; shifts, masks and a
// subtraction only, so the compiler vectorises it.
inline uint64_t GfMul2Word(uint64_t w) {
  const uint64_t high = w & 0x8080808080808080ull;
  const uint64_t reduce = (high << 1) - (high >> 7);
  return ((w << 1) & 0xFEFEFEFEFEFEFEFEull) ^ (reduce & 0x1D1D1D1D1D1D1D1Dull);
}

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_GF256_H_
