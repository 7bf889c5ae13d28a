// Fields of the byte buffers that storage queries fill, read in the host's
// order at any alignment.

#ifndef TOLVA_ENGINE_PLATFORM_BYTE_FIELDS_H_
#define TOLVA_ENGINE_PLATFORM_BYTE_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolva {

inline uint32_t load_u32(const uint8_t* bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes + at, 4);
  return v;
}

inline uint16_t load_u16(const uint8_t* bytes, size_t at) {
  uint16_t v;
  std::memcpy(&v, bytes + at, 2);
  return v;
}

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_BYTE_FIELDS_H_
