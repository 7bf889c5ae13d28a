// Small utilities of the drive and RAID code.

#ifndef TOLVA_ENGINE_RAID_SMALL_HELPERS_H_
#define TOLVA_ENGINE_RAID_SMALL_HELPERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolva {

// The steady clock in whole seconds (for timing, not for dates).
int64_t now_seconds();

// Appends every non-empty run of characters between `delimiters` to `fields`,
// in order. A text without such a run (empty, or delimiters only) is appended
// whole as the single field.
void split_string(std::string_view text, std::string_view delimiters,
                  std::vector<std::string>* fields);

// XORs the buffer with an xorshift64 stream started at `x`: each whole 8-byte
// word (little-endian) with the next value; the tail bytes with one more
// value, from its most significant byte down. Applying it twice with the same
// start value restores the buffer.
void scramble_buffer(void* buffer, size_t length, uint64_t x);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_SMALL_HELPERS_H_
