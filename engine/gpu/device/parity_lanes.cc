// The plain and the AVX-512 builds of the parity loops: one source, compiled
// for the base instruction set and for x86-64-v4.
//
// The loops work on chunks of a few lanes held in locals, with the strips in
// the inner loop: every strip is read once and the parity written once.

#include <cstring>

#include "engine/gpu/device/gf256.h"
#include "engine/gpu/device/parity_kernels.h"

namespace tolva::device {

namespace {

// A lane is the widest word the compiler handles as one value: on GCC hosts
// a vector of 64 bytes (lowered to whatever the build's target has), else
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
// AVX-512's 32 registers hold the four lanes of P and of Q.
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

// Calls f.operator()<W>(offset) from `off` to `to`: 8-byte words, then the
// bytes of a length that is no multiple of 8.
template <typename F>
inline void ForEachSmallWord(size_t off, size_t to, F&& f) {
  for (; off + 8 <= to; off += 8) f.template operator()<uint64_t>(off);
  for (; off < to; ++off) f.template operator()<uint8_t>(off);
}

// The same over [from, to), whole lanes first.
template <typename F>
inline void ForEachWord(size_t from, size_t to, F&& f) {
  size_t off = from;
  for (; off + sizeof(Lane) <= to; off += sizeof(Lane)) f.template operator()<Lane>(off);
  ForEachSmallWord(off, to, f);
}

// A chunk of P and Q stays in registers while every strip passes; Q by
// Horner from the highest strip down.
template <bool kWantP>
inline void GenerateLanes(const uint8_t* const* data, int count, uint32_t skip, uint8_t* p,
                          uint8_t* q, size_t from, size_t to) {
  size_t off = from;
  for (; off + kChunkBytes <= to; off += kChunkBytes) {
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
  ForEachSmallWord(off, to, [&]<typename W>(size_t at) {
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

inline void Generate(const uint8_t* const* data, int count, uint32_t skip, uint8_t* p, uint8_t* q,
                     size_t from, size_t to) {
  if (p != nullptr) {
    GenerateLanes<true>(data, count, skip, p, q, from, to);
  } else {
    GenerateLanes<false>(data, count, skip, p, q, from, to);
  }
}

inline void XorOthers(const uint8_t* const* strips, int count, int skip, uint8_t* out, size_t from,
                      size_t to) {
  size_t off = from;
  for (; off + kChunkBytes <= to; off += kChunkBytes) {
    Lane acc[kChunkLanes] = {};
    for (int k = 0; k < count; ++k) {
      if (k == skip) continue;
      const uint8_t* src = strips[k] + off;
      for (int l = 0; l < kChunkLanes; ++l) acc[l] ^= Load<Lane>(src + l * sizeof(Lane));
    }
    for (int l = 0; l < kChunkLanes; ++l) Store(out + off + l * sizeof(Lane), acc[l]);
  }
  ForEachSmallWord(off, to, [&]<typename W>(size_t at) {
    W acc = 0;
    for (int k = 0; k < count; ++k)
      if (k != skip) acc ^= Load<W>(strips[k] + at);
    Store<W>(out + at, acc);
  });
}

inline void XorInto(uint8_t* dst, const uint8_t* src, size_t from, size_t to) {
  ForEachWord(from, to, [&]<typename W>(size_t off) {
    Store<W>(dst + off, Load<W>(dst + off) ^ Load<W>(src + off));
  });
}

inline void MulXorInto(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t from, size_t to) {
  ForEachWord(from, to, [&]<typename W>(size_t off) {
    Store<W>(dst + off, Load<W>(dst + off) ^ MulBy(Load<W>(src + off), coef));
  });
}

inline void MulInPlace(uint8_t* dst, uint8_t coef, size_t from, size_t to) {
  ForEachWord(from, to, [&]<typename W>(size_t off) {
    Store<W>(dst + off, MulBy(Load<W>(dst + off), coef));
  });
}

inline void SolveTwoData(uint8_t* x, uint8_t* y, uint8_t a, uint8_t b, size_t from, size_t to) {
  ForEachWord(from, to, [&]<typename W>(size_t off) {
    const W old_x = Load<W>(x + off);
    const W new_x = MulBy(Load<W>(y + off), a) ^ MulBy(old_x, b);
    Store<W>(x + off, new_x);
    Store<W>(y + off, old_x ^ new_x);
  });
}

inline void SolveDataAndP(uint8_t* x, uint8_t* p, uint8_t coef, size_t from, size_t to) {
  ForEachWord(from, to, [&]<typename W>(size_t off) {
    const W d = MulBy(Load<W>(x + off), coef);
    Store<W>(x + off, d);
    Store<W>(p + off, Load<W>(p + off) ^ d);
  });
}

// A build's entry points compile the loops above into themselves (flatten), for the build's
// own target, and its table names them.
#define TOLVA_PARITY_BUILD(table, attributes)                                                    \
  namespace {                                                                                    \
  attributes void Generate##table(const uint8_t* const* data, int count, uint32_t skip,          \
                                  uint8_t* p, uint8_t* q, size_t from, size_t to) {              \
    Generate(data, count, skip, p, q, from, to);                                                 \
  }                                                                                              \
  attributes void XorOthers##table(const uint8_t* const* strips, int count, int skip,            \
                                   uint8_t* out, size_t from, size_t to) {                       \
    XorOthers(strips, count, skip, out, from, to);                                               \
  }                                                                                              \
  attributes void XorInto##table(uint8_t* dst, const uint8_t* src, size_t from, size_t to) {     \
    XorInto(dst, src, from, to);                                                                 \
  }                                                                                              \
  attributes void MulXorInto##table(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t from, \
                                    size_t to) {                                                 \
    MulXorInto(dst, src, coef, from, to);                                                        \
  }                                                                                              \
  attributes void MulInPlace##table(uint8_t* dst, uint8_t coef, size_t from, size_t to) {        \
    MulInPlace(dst, coef, from, to);                                                             \
  }                                                                                              \
  attributes void SolveTwoData##table(uint8_t* x, uint8_t* y, uint8_t a, uint8_t b, size_t from, \
                                      size_t to) {                                               \
    SolveTwoData(x, y, a, b, from, to);                                                          \
  }                                                                                              \
  attributes void SolveDataAndP##table(uint8_t* x, uint8_t* p, uint8_t coef, size_t from,        \
                                       size_t to) {                                              \
    SolveDataAndP(x, p, coef, from, to);                                                         \
  }                                                                                              \
  }                                                                                              \
  const ParityKernels k##table##ParityKernels = {                                                \
      Generate##table,   XorOthers##table,    XorInto##table,       MulXorInto##table,           \
      MulInPlace##table, SolveTwoData##table, SolveDataAndP##table,                              \
  };

}  // namespace

TOLVA_PARITY_BUILD(Plain, __attribute__((flatten)))
#ifdef TOLVA_PARITY_X86_BUILDS
TOLVA_PARITY_BUILD(Avx512, __attribute__((flatten, target("arch=x86-64-v4"))))
#endif

}  // namespace tolva::device
