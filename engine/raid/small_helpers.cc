/*
 * Holds three independent helpers without shared state: a clock reading, a field splitter and a
 * reversible XOR scrambler.
 */
#include "engine/raid/small_helpers.h"

#include <chrono>
#include <cstring>

namespace tolva {
namespace {

// Zero maps to zero, so a start value of 0 leaves a buffer unchanged.
uint64_t XorShift64(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

}  // namespace

int64_t now_seconds() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

void split_string(std::string_view text, std::string_view delimiters,
                  std::vector<std::string>* fields) {
  bool found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = text.find_first_not_of(delimiters, pos);
    if (begin == std::string_view::npos) break;
    size_t end = text.find_first_of(delimiters, begin);
    if (end == std::string_view::npos) end = text.size();
    fields->emplace_back(text.substr(begin, end - begin));
    found = true;
    pos = end;
  }
  if (!found) fields->emplace_back(text);
}

void scramble_buffer(void* buffer, size_t length, uint64_t x) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t words = length / 8;
  for (size_t k = 0; k < words; ++k) {
    x = XorShift64(x);
    uint64_t word;
    // memcpy allows a buffer that is not aligned to 8 bytes.
    std::memcpy(&word, bytes + 8 * k, 8);  // x86-64: little-endian
    word ^= x;
    std::memcpy(bytes + 8 * k, &word, 8);
  }
  x = XorShift64(x);
  for (size_t t = 0; t < length % 8; ++t) {
    // Three tail bytes use shifts of 56, 48 and 40; with at most seven tail bytes the shift never
    // drops below 8.
    bytes[8 * words + t] ^= static_cast<unsigned char>(x >> (56 - 8 * t));
  }
}

}  // namespace tolva
