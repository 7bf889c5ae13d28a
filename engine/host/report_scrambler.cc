/*
 * XORs a buffer with a xorshift stream started from x, so a second call with the same x and length
 * restores it.
 */
#include "engine/host/report_scrambler.h"

#include <cstring>

namespace tolva {
namespace {

uint64_t XorShift64(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

}  // namespace

void scramble_buffer(void* buffer, size_t length, uint64_t x) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t words = length / 8;
  for (size_t k = 0; k < words; ++k) {
    x = XorShift64(x);
    uint64_t word;
    std::memcpy(&word, bytes + 8 * k, 8);  // x86-64: little-endian
    word ^= x;
    std::memcpy(bytes + 8 * k, &word, 8);
  }
  x = XorShift64(x);
  for (size_t t = 0; t < length % 8; ++t) {
    // Tail bytes take the stream word from its top byte down: shifts 56, 48, 40 and so on.
    bytes[8 * words + t] ^= static_cast<unsigned char>(x >> (56 - 8 * t));
  }
}

}  // namespace tolva
