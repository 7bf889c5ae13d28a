#include "engine/gpu/device/parity.h"

#include <cstring>

#include "engine/gpu/device/gf256.h"

// The loops work on chunks of kChunkWords 64-bit words held in locals, with
// the strips in the inner loop: every strip is read once, the parity written
// once, and the fixed-length word loops vectorise. On x86-64 hosts the hot
// loops are also built for AVX2 and chosen when the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__) && \
    !defined(__SANITIZE_ADDRESS__)
#define TOLVA_PARITY_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TOLVA_PARITY_CLONES
#endif

namespace tolva::device {

namespace {

constexpr int kChunkWords = 8;
constexpr size_t kChunkBytes = kChunkWords * 8;

inline uint64_t Load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void Store(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}

// coef * w for each byte of w, by doubling and adding per bit of coef.
inline uint64_t MulWord(uint64_t w, uint8_t coef) {
  uint64_t acc = 0;
  for (unsigned c = coef; c != 0; c >>= 1) {
    if (c & 1) acc ^= w;
    w = GfMul2Word(w);
  }
  return acc;
}

// P and/or Q of the strips whose bit is clear in `skip` (a skipped strip
// counts as zeros). Q by Horner from the highest strip down.
template <bool kWantP, bool kWantQ>
TOLVA_PARITY_CLONES void Generate(const uint8_t* const* data, int count, uint32_t skip, uint8_t* p,
                                  uint8_t* q, size_t bytes) {
  size_t off = 0;
  for (; off + kChunkBytes <= bytes; off += kChunkBytes) {
    uint64_t pw[kChunkWords] = {};
    uint64_t qw[kChunkWords] = {};
    for (int k = count - 1; k >= 0; --k) {
      if (kWantQ)
        for (int w = 0; w < kChunkWords; ++w) qw[w] = GfMul2Word(qw[w]);
      if (skip & (1u << k)) continue;
      const uint8_t* src = data[k] + off;
      for (int w = 0; w < kChunkWords; ++w) {
        const uint64_t d = Load(src + 8 * w);
        if (kWantP) pw[w] ^= d;
        if (kWantQ) qw[w] ^= d;
      }
    }
    for (int w = 0; w < kChunkWords; ++w) {
      if (kWantP) Store(p + off + 8 * w, pw[w]);
      if (kWantQ) Store(q + off + 8 * w, qw[w]);
    }
  }
  for (; off < bytes; off += 8) {
    uint64_t pw = 0, qw = 0;
    for (int k = count - 1; k >= 0; --k) {
      qw = GfMul2Word(qw);
      if (skip & (1u << k)) continue;
      const uint64_t d = Load(data[k] + off);
      pw ^= d;
      qw ^= d;
    }
    if (kWantP) Store(p + off, pw);
    if (kWantQ) Store(q + off, qw);
  }
}

// XOR of the strips other than `skip` (which may be one of them).
TOLVA_PARITY_CLONES void XorOthers(const uint8_t* const* strips, int count, int skip, uint8_t* out,
                                   size_t bytes) {
  size_t off = 0;
  for (; off + kChunkBytes <= bytes; off += kChunkBytes) {
    uint64_t acc[kChunkWords] = {};
    for (int k = 0; k < count; ++k) {
      if (k == skip) continue;
      const uint8_t* src = strips[k] + off;
      for (int w = 0; w < kChunkWords; ++w) acc[w] ^= Load(src + 8 * w);
    }
    for (int w = 0; w < kChunkWords; ++w) Store(out + off + 8 * w, acc[w]);
  }
  for (; off < bytes; off += 8) {
    uint64_t acc = 0;
    for (int k = 0; k < count; ++k)
      if (k != skip) acc ^= Load(strips[k] + off);
    Store(out + off, acc);
  }
}

// Two lost data strips x < y. On entry dx holds Dx ^ Dy (P with the
// survivors XOR-ed out) and dy holds 2^x Dx ^ 2^y Dy (Q likewise). Then
// Dx = (Qxy ^ 2^y Pxy) / (2^x ^ 2^y) and Dy = Pxy ^ Dx.
void SolveTwoData(uint8_t* dx, uint8_t* dy, int x, int y, size_t bytes) {
  const uint8_t inv = GfInv(static_cast<uint8_t>(GfPow2(x) ^ GfPow2(y)));
  const uint8_t pcoef = GfMul(GfPow2(y), inv);
  for (size_t off = 0; off < bytes; off += 8) {
    const uint64_t pxy = Load(dx + off);
    const uint64_t qxy = Load(dy + off);
    const uint64_t x_word = MulWord(qxy, inv) ^ MulWord(pxy, pcoef);
    Store(dx + off, x_word);
    Store(dy + off, pxy ^ x_word);
  }
}

// Lost data strip x and P. On entry dx holds 2^x Dx (Q with the survivors
// out) and p the XOR of the survivors; Dx = 2^-x of it, and P gains Dx.
void SolveDataAndP(uint8_t* dx, uint8_t* p, int x, size_t bytes) {
  const uint8_t coef = GfPow2(-x);
  for (size_t off = 0; off < bytes; off += 8) {
    const uint64_t d = MulWord(Load(dx + off), coef);
    Store(dx + off, d);
    Store(p + off, Load(p + off) ^ d);
  }
}

}  // namespace

void XorParity(const uint8_t* const* data, int count, uint8_t* p, size_t bytes) {
  XorOthers(data, count, -1, p, bytes);
}

void PqParity(const uint8_t* const* data, int count, uint8_t* p, uint8_t* q, size_t bytes) {
  Generate<true, true>(data, count, 0, p, q, bytes);
}

TOLVA_PARITY_CLONES void XorInto(uint8_t* dst, const uint8_t* src, size_t bytes) {
  for (size_t off = 0; off < bytes; off += 8) Store(dst + off, Load(dst + off) ^ Load(src + off));
}

void MulXorInto(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t bytes) {
  for (size_t off = 0; off < bytes; off += 8)
    Store(dst + off, Load(dst + off) ^ MulWord(Load(src + off), coef));
}

void MulInPlace(uint8_t* dst, uint8_t coef, size_t bytes) {
  for (size_t off = 0; off < bytes; off += 8) Store(dst + off, MulWord(Load(dst + off), coef));
}

bool RecoverRaid5(uint8_t* const* strips, int data_count, int lost, size_t bytes) {
  if (data_count < 1 || data_count > kMaxDataStrips + 1 || lost < 0 || lost > data_count)
    return false;
  XorOthers(strips, data_count + 1, lost, strips[lost], bytes);
  return true;
}

bool RecoverRaid6(uint8_t* const* strips, int data_count, int lost_a, int lost_b, size_t bytes) {
  const int d = data_count;
  const int p = d, q = d + 1;
  if (d < 1 || d > kMaxDataStrips || lost_a < 0 || lost_a > q || lost_b < -1 || lost_b > q ||
      lost_a == lost_b)
    return false;
  int x = lost_a, y = lost_b;
  if (y >= 0 && y < x) x = lost_b, y = lost_a;
  if (y < 0) {  // one strip
    if (x <= p) return RecoverRaid5(strips, d, x, bytes);
    Generate<false, true>(strips, d, 0, nullptr, strips[q], bytes);
    return true;
  }
  if (x == p) {  // P and Q
    Generate<true, true>(strips, d, 0, strips[p], strips[q], bytes);
    return true;
  }
  if (y == q) {  // data and Q: the data through P, then Q anew
    if (!RecoverRaid5(strips, d, x, bytes)) return false;
    Generate<false, true>(strips, d, 0, nullptr, strips[q], bytes);
    return true;
  }
  if (y == p) {  // data and P: the data through Q
    Generate<true, true>(strips, d, 1u << x, strips[p], strips[x], bytes);
    XorInto(strips[x], strips[q], bytes);
    SolveDataAndP(strips[x], strips[p], x, bytes);
    return true;
  }
  // two data strips
  const uint32_t skip = (1u << x) | (1u << y);
  Generate<true, true>(strips, d, skip, strips[x], strips[y], bytes);
  XorInto(strips[x], strips[p], bytes);
  XorInto(strips[y], strips[q], bytes);
  SolveTwoData(strips[x], strips[y], x, y, bytes);
  return true;
}

}  // namespace tolva::device
