// RAID5 and RAID6 parity of one stripe row, and the recovery of lost
// strips. Device code: loops over caller buffers, no allocation.
//
// A row's strips are numbered 0 .. d-1 for data, d for P and d+1 for Q:
// P is the XOR of the data strips, Q = sum of 2^k * D_k over GF(2^8) (k the
// data strip index within the row). Every buffer is `bytes` long (any
// length, though multiples of 64 are fastest) and may have any alignment.
// An output may not overlap an input unless said otherwise.

#ifndef TOLVA_ENGINE_GPU_DEVICE_PARITY_H_
#define TOLVA_ENGINE_GPU_DEVICE_PARITY_H_

#include <cstddef>
#include <cstdint>

namespace tolva::device {

constexpr int kMaxDataStrips = 30;  // 32 members less P and Q

// p = data[0] ^ ... ^ data[count-1]; count >= 1.
void XorParity(const uint8_t* const* data, int count, uint8_t* p, size_t bytes);

// P and Q of `count` data strips (1 .. kMaxDataStrips; any other count
// writes nothing).
void PqParity(const uint8_t* const* data, int count, uint8_t* p, uint8_t* q, size_t bytes);

// dst ^= src (dst may equal src: the result is zero).
void XorInto(uint8_t* dst, const uint8_t* src, size_t bytes);

// dst ^= coef * src over GF(2^8): a partial-write update of Q is
// MulXorInto(q, old ^ new, 2^k).
void MulXorInto(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t bytes);

// dst = coef * dst over GF(2^8), in place.
void MulInPlace(uint8_t* dst, uint8_t coef, size_t bytes);

// Recovers one lost strip of a RAID5 row (or a RAID6 row through P):
// `strips` holds data_count data strips then P; strip `lost` (0 ..
// data_count) is rewritten as the XOR of the others. False for bad indices.
bool RecoverRaid5(uint8_t* const* strips, int data_count, int lost, size_t bytes);

// Recovers one or two lost strips of a RAID6 row: `strips` holds
// data_count data strips, then P, then Q; `lost_a` and `lost_b` (distinct,
// 0 .. data_count+1; lost_b = -1 for a single loss) are rewritten from the
// survivors. Covers two data, data and P, data and Q, P and Q. False for bad
// indices (nothing is written).
bool RecoverRaid6(uint8_t* const* strips, int data_count, int lost_a, int lost_b, size_t bytes);

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_PARITY_H_
