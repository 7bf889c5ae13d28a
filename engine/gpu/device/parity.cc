#include "engine/gpu/device/parity.h"

#include <cstring>

#include "engine/gpu/device/gf256.h"

// The loops work on chunks of a few lanes held in locals, with the strips in
// the inner loop: every strip is read once and the parity written once. On
// x86-64 hosts the loops are also built for AVX2 and AVX-512 and chosen by
// what the processor has (sanitizer builds keep the one plain build).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__) && \
    !defined(__SANITIZE_ADDRESS__)
#define TOLVA_PARITY_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TOLVA_PARITY_CLONES
#endif

namespace tolva::device {

namespace {

// A lane is the widest word the compiler handles as one value: on GCC hosts
// a vector of 64 bytes (lowered to whatever the selected target has), else
// one 64-bit word. Doubling a byte vector is an add of each byte to itself
// and the 0x1D reduction where the byte's top bit was set (a signed compare
// with zero); a 64-bit word does the same with shifts and masks.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__)
using Lane = uint8_t __attribute__((vector_size(64)));
using SignedLane = int8_t __attribute__((vector_size(64)));
inline Lane Mul2(Lane w) {
  const Lane reduce = reinterpret_cast<Lane>(reinterpret_cast<SignedLane>(w) < 0);
  return (w + w) ^ (reduce & 0x1D);
}
#else
using Lane = uint64_t;
#endif
inline uint64_t Mul2(uint64_t w) {
  return GfMul2Word(w);
}

// Four lanes of every strip in flight at a time: rows larger than the cache
// come from memory, and two lanes left the loads waiting on one another.
constexpr int kChunkLanes = 4;
constexpr size_t kChunkBytes = kChunkLanes * sizeof(Lane);

template <typename W>
inline W Load(const uint8_t* p) {
  W v;
  std::memcpy(&v, p, sizeof(W));
  return v;
}

template <typename W>
inline void Store(uint8_t* p, W v) {
  std::memcpy(p, &v, sizeof(W));
}

// coef * w for each byte of w, by doubling and adding per bit of coef.
template <typename W>
inline W MulBy(W w, uint8_t coef) {
  W acc = w ^ w;
  for (unsigned c = coef; c != 0; c >>= 1) {
    if (c & 1) acc ^= w;
    w = Mul2(w);
  }
  return acc;
}

// Calls f.operator()<W>(offset) from `off` to the end of a buffer: 8-byte
// words, then the bytes of a length that is no multiple of 8.
template <typename F>
inline void ForEachSmallWord(size_t off, size_t bytes, F&& f) {
  for (; off + 8 <= bytes; off += 8) f.template operator()<uint64_t>(off);
  for (; off < bytes; ++off) f.template operator()<uint8_t>(off);
}

// The same over a whole buffer, whole lanes first.
template <typename F>
inline void ForEachWord(size_t bytes, F&& f) {
  size_t off = 0;
  for (; off + sizeof(Lane) <= bytes; off += sizeof(Lane)) f.template operator()<Lane>(off);
  ForEachSmallWord(off, bytes, f);
}

// P and/or Q of the strips whose bit is clear in `skip` (a skipped strip
// counts as zeros). A chunk of P and Q stays in registers while every strip
// passes; Q by Horner from the highest strip down.
template <bool kWantP>
TOLVA_PARITY_CLONES void Generate(const uint8_t* const* data, int count, uint32_t skip, uint8_t* p,
                                  uint8_t* q, size_t bytes) {
  size_t off = 0;
  for (; off + kChunkBytes <= bytes; off += kChunkBytes) {
    // The highest strip starts both sums (doubling zeros would be wasted).
    const int top = count - 1;
    Lane pw[kChunkLanes] = {};
    Lane qw[kChunkLanes] = {};
    if (top >= 0 && !(skip & (1u << top))) {
      for (int l = 0; l < kChunkLanes; ++l) {
        pw[l] = Load<Lane>(data[top] + off + l * sizeof(Lane));
        qw[l] = pw[l];
      }
    }
    for (int k = top - 1; k >= 0; --k) {
      for (int l = 0; l < kChunkLanes; ++l) qw[l] = Mul2(qw[l]);
      if (skip & (1u << k)) continue;
      const uint8_t* src = data[k] + off;
      for (int l = 0; l < kChunkLanes; ++l) {
        const Lane d = Load<Lane>(src + l * sizeof(Lane));
        pw[l] ^= d;
        qw[l] ^= d;
      }
    }
    for (int l = 0; l < kChunkLanes; ++l) {
      if (kWantP) Store(p + off + l * sizeof(Lane), pw[l]);
      Store(q + off + l * sizeof(Lane), qw[l]);
    }
  }
  ForEachSmallWord(off, bytes, [&]<typename W>(size_t at) {
    W pw = 0, qw = 0;
    for (int k = count - 1; k >= 0; --k) {
      qw = Mul2(qw);
      if (skip & (1u << k)) continue;
      const W d = Load<W>(data[k] + at);
      pw ^= d;
      qw ^= d;
    }
    if (kWantP) Store<W>(p + at, pw);
    Store<W>(q + at, qw);
  });
}

// XOR of the strips other than `skip` (which may be one of them).
TOLVA_PARITY_CLONES void XorOthers(const uint8_t* const* strips, int count, int skip, uint8_t* out,
                                   size_t bytes) {
  size_t off = 0;
  for (; off + kChunkBytes <= bytes; off += kChunkBytes) {
    Lane acc[kChunkLanes] = {};
    for (int k = 0; k < count; ++k) {
      if (k == skip) continue;
      const uint8_t* src = strips[k] + off;
      for (int l = 0; l < kChunkLanes; ++l) acc[l] ^= Load<Lane>(src + l * sizeof(Lane));
    }
    for (int l = 0; l < kChunkLanes; ++l) Store(out + off + l * sizeof(Lane), acc[l]);
  }
  ForEachSmallWord(off, bytes, [&]<typename W>(size_t at) {
    W acc = 0;
    for (int k = 0; k < count; ++k)
      if (k != skip) acc ^= Load<W>(strips[k] + at);
    Store<W>(out + at, acc);
  });
}

// Two lost data strips x < y. On entry dx holds Dx ^ Dy (P with the
// survivors XOR-ed out) and dy holds 2^x Dx ^ 2^y Dy (Q likewise). Then
// Dx = (Qxy ^ 2^y Pxy) / (2^x ^ 2^y) and Dy = Pxy ^ Dx.
TOLVA_PARITY_CLONES void SolveTwoData(uint8_t* dx, uint8_t* dy, int x, int y, size_t bytes) {
  const uint8_t inv = GfInv(static_cast<uint8_t>(GfPow2(x) ^ GfPow2(y)));
  const uint8_t pcoef = GfMul(GfPow2(y), inv);
  ForEachWord(bytes, [&]<typename W>(size_t off) {
    const W pxy = Load<W>(dx + off);
    const W x_word = MulBy(Load<W>(dy + off), inv) ^ MulBy(pxy, pcoef);
    Store<W>(dx + off, x_word);
    Store<W>(dy + off, pxy ^ x_word);
  });
}

// Lost data strip x and P. On entry dx holds 2^x Dx (Q with the survivors
// out) and p the XOR of the survivors; Dx = 2^-x of it, and P gains Dx.
TOLVA_PARITY_CLONES void SolveDataAndP(uint8_t* dx, uint8_t* p, int x, size_t bytes) {
  const uint8_t coef = GfPow2(-x);
  ForEachWord(bytes, [&]<typename W>(size_t off) {
    const W d = MulBy(Load<W>(dx + off), coef);
    Store<W>(dx + off, d);
    Store<W>(p + off, Load<W>(p + off) ^ d);
  });
}

}  // namespace

void XorParity(const uint8_t* const* data, int count, uint8_t* p, size_t bytes) {
  XorOthers(data, count, -1, p, bytes);
}

void PqParity(const uint8_t* const* data, int count, uint8_t* p, uint8_t* q, size_t bytes) {
  if (count < 1 || count > kMaxDataStrips) return;
  Generate<true>(data, count, 0, p, q, bytes);
}

TOLVA_PARITY_CLONES void XorInto(uint8_t* dst, const uint8_t* src, size_t bytes) {
  ForEachWord(bytes, [&]<typename W>(size_t off) {
    Store<W>(dst + off, Load<W>(dst + off) ^ Load<W>(src + off));
  });
}

TOLVA_PARITY_CLONES void MulXorInto(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t bytes) {
  ForEachWord(bytes, [&]<typename W>(size_t off) {
    Store<W>(dst + off, Load<W>(dst + off) ^ MulBy(Load<W>(src + off), coef));
  });
}

TOLVA_PARITY_CLONES void MulInPlace(uint8_t* dst, uint8_t coef, size_t bytes) {
  ForEachWord(
      bytes, [&]<typename W>(size_t off) { Store<W>(dst + off, MulBy(Load<W>(dst + off), coef)); });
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
    Generate<false>(strips, d, 0, nullptr, strips[q], bytes);
    return true;
  }
  if (x == p) {  // P and Q
    Generate<true>(strips, d, 0, strips[p], strips[q], bytes);
    return true;
  }
  if (y == q) {  // data and Q: the data through P, then Q anew
    if (!RecoverRaid5(strips, d, x, bytes)) return false;
    Generate<false>(strips, d, 0, nullptr, strips[q], bytes);
    return true;
  }
  if (y == p) {  // data and P: the data through Q
    Generate<true>(strips, d, 1u << x, strips[p], strips[x], bytes);
    XorInto(strips[x], strips[q], bytes);
    SolveDataAndP(strips[x], strips[p], x, bytes);
    return true;
  }
  // two data strips
  const uint32_t skip = (1u << x) | (1u << y);
  Generate<true>(strips, d, skip, strips[x], strips[y], bytes);
  XorInto(strips[x], strips[p], bytes);
  XorInto(strips[y], strips[q], bytes);
  SolveTwoData(strips[x], strips[y], x, y, bytes);
  return true;
}

}  // namespace tolva::device
