// The scrambling of the engine's diagnostic reports: the compressed report is
// XOR-ed with a pseudo-random stream from a start value stored beside it, so
// the report is not readable as it stands but is restored by the same call.

#ifndef TOLVA_ENGINE_HOST_REPORT_SCRAMBLER_H_
#define TOLVA_ENGINE_HOST_REPORT_SCRAMBLER_H_

#include <cstddef>
#include <cstdint>

namespace tolva {

// XORs the buffer with an xorshift64 stream started at `x`: each whole 8-byte
// word (little-endian) with the next value; the tail bytes with one more
// value, from its most significant byte down. It is its own inverse: a second
// call with the same `x` gives back the original buffer.
void scramble_buffer(void* buffer, size_t length, uint64_t x);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_REPORT_SCRAMBLER_H_
