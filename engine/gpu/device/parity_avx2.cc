// The AVX2 build of the parity loops. AVX2 has sixteen registers of 32
// bytes: a chunk of P and Q is four lanes of 32 bytes each (eight registers),
// which leaves room for a strip's lane and the constants, so nothing spills
// while the strips pass. Multiplying by a constant looks each byte's two
// nibbles up in 16-entry tables of the constant's products, a byte shuffle
// each, instead of doubling eight times.

#include "engine/gpu/device/gf256.h"
#include "engine/gpu/device/parity_kernels.h"

#ifdef TOLVA_PARITY_X86_BUILDS

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace tolva::device {

namespace {

using V = __m256i;
constexpr size_t kLane = sizeof(V);
constexpr int kChunkLanes = 4;

inline V Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
}

inline void Store(uint8_t* p, V v) {
  _mm256_storeu_si256(reinterpret_cast<V*>(p), v);
}

inline V Xor(V a, V b) {
  return _mm256_xor_si256(a, b);
}

// 2 * w in each byte: the byte added to itself, and the 0x1D reduction
// where its top bit was set (the blend picks by that bit).
inline V Mul2(V w, V reduction) {
  return Xor(_mm256_add_epi8(w, w), _mm256_blendv_epi8(_mm256_setzero_si256(), reduction, w));
}

// The products of a constant with every low nibble and every high nibble,
// in both 16-byte halves of a register (the shuffle looks up within each).
struct MulTable {
  V low, high;
};

MulTable TableOf(uint8_t coef) {
  alignas(16) uint8_t low[16], high[16];
  for (int i = 0; i < 16; ++i) {
    low[i] = GfMul(coef, static_cast<uint8_t>(i));
    high[i] = GfMul(coef, static_cast<uint8_t>(i << 4));
  }
  return {_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low))),
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high)))};
}

inline V Mul(V w, const MulTable& t) {
  const V nibble = _mm256_set1_epi8(0x0F);
  const V low = _mm256_and_si256(w, nibble);
  const V high = _mm256_and_si256(_mm256_srli_epi16(w, 4), nibble);
  return Xor(_mm256_shuffle_epi8(t.low, low), _mm256_shuffle_epi8(t.high, high));
}

// P and Q of whole chunks of kLanes lanes from `off`; returns where it
// stopped. Q by Horner from the highest strip down, which starts both sums.
template <int kLanes, bool kWantP>
size_t GenerateChunks(const uint8_t* const* data, int count, uint32_t skip, uint8_t* p, uint8_t* q,
                      size_t off, size_t to) {
  const V reduction = _mm256_set1_epi8(0x1D);
  const int top = count - 1;
  for (; off + kLanes * kLane <= to; off += kLanes * kLane) {
    V pw[kLanes], qw[kLanes];
    for (int l = 0; l < kLanes; ++l)
      pw[l] = (skip & (1u << top)) ? _mm256_setzero_si256() : Load(data[top] + off + l * kLane);
    for (int l = 0; l < kLanes; ++l) qw[l] = pw[l];
    for (int k = top - 1; k >= 0; --k) {
      if (skip & (1u << k)) {
        for (int l = 0; l < kLanes; ++l) qw[l] = Mul2(qw[l], reduction);
        continue;
      }
      const uint8_t* src = data[k] + off;
      for (int l = 0; l < kLanes; ++l) {
        const V d = Load(src + l * kLane);
        pw[l] = Xor(pw[l], d);
        qw[l] = Xor(Mul2(qw[l], reduction), d);
      }
    }
    for (int l = 0; l < kLanes; ++l) {
      if (kWantP) Store(p + off + l * kLane, pw[l]);
      Store(q + off + l * kLane, qw[l]);
    }
  }
  return off;
}

template <bool kWantP>
void GenerateWith(const uint8_t* const* data, int count, uint32_t skip, uint8_t* p, uint8_t* q,
                  size_t from, size_t to) {
  size_t off = GenerateChunks<kChunkLanes, kWantP>(data, count, skip, p, q, from, to);
  off = GenerateChunks<1, kWantP>(data, count, skip, p, q, off, to);
  kPlainParityKernels.generate(data, count, skip, p, q, off, to);
}

void Generate(const uint8_t* const* data, int count, uint32_t skip, uint8_t* p, uint8_t* q,
              size_t from, size_t to) {
  if (p != nullptr) {
    GenerateWith<true>(data, count, skip, p, q, from, to);
  } else {
    GenerateWith<false>(data, count, skip, p, q, from, to);
  }
}

template <int kLanes>
size_t XorChunks(const uint8_t* const* strips, int count, int skip, uint8_t* out, size_t off,
                 size_t to) {
  for (; off + kLanes * kLane <= to; off += kLanes * kLane) {
    V acc[kLanes];
    for (int l = 0; l < kLanes; ++l) acc[l] = _mm256_setzero_si256();
    for (int k = 0; k < count; ++k) {
      if (k == skip) continue;
      const uint8_t* src = strips[k] + off;
      for (int l = 0; l < kLanes; ++l) acc[l] = Xor(acc[l], Load(src + l * kLane));
    }
    for (int l = 0; l < kLanes; ++l) Store(out + off + l * kLane, acc[l]);
  }
  return off;
}

void XorOthers(const uint8_t* const* strips, int count, int skip, uint8_t* out, size_t from,
               size_t to) {
  size_t off = XorChunks<kChunkLanes>(strips, count, skip, out, from, to);
  off = XorChunks<1>(strips, count, skip, out, off, to);
  kPlainParityKernels.xor_others(strips, count, skip, out, off, to);
}

void XorInto(uint8_t* dst, const uint8_t* src, size_t from, size_t to) {
  size_t off = from;
  for (; off + kLane <= to; off += kLane) Store(dst + off, Xor(Load(dst + off), Load(src + off)));
  kPlainParityKernels.xor_into(dst, src, off, to);
}

void MulXorInto(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t from, size_t to) {
  const MulTable t = TableOf(coef);
  size_t off = from;
  for (; off + kLane <= to; off += kLane)
    Store(dst + off, Xor(Load(dst + off), Mul(Load(src + off), t)));
  kPlainParityKernels.mul_xor_into(dst, src, coef, off, to);
}

void MulInPlace(uint8_t* dst, uint8_t coef, size_t from, size_t to) {
  const MulTable t = TableOf(coef);
  size_t off = from;
  for (; off + kLane <= to; off += kLane) Store(dst + off, Mul(Load(dst + off), t));
  kPlainParityKernels.mul_in_place(dst, coef, off, to);
}

void SolveTwoData(uint8_t* x, uint8_t* y, uint8_t a, uint8_t b, size_t from, size_t to) {
  const MulTable ta = TableOf(a), tb = TableOf(b);
  size_t off = from;
  for (; off + kLane <= to; off += kLane) {
    const V old_x = Load(x + off);
    const V new_x = Xor(Mul(Load(y + off), ta), Mul(old_x, tb));
    Store(x + off, new_x);
    Store(y + off, Xor(old_x, new_x));
  }
  kPlainParityKernels.solve_two_data(x, y, a, b, off, to);
}

void SolveDataAndP(uint8_t* x, uint8_t* p, uint8_t coef, size_t from, size_t to) {
  const MulTable t = TableOf(coef);
  size_t off = from;
  for (; off + kLane <= to; off += kLane) {
    const V d = Mul(Load(x + off), t);
    Store(x + off, d);
    Store(p + off, Xor(Load(p + off), d));
  }
  kPlainParityKernels.solve_data_and_p(x, p, coef, off, to);
}

}  // namespace

const ParityKernels kAvx2ParityKernels = {
    Generate, XorOthers, XorInto, MulXorInto, MulInPlace, SolveTwoData, SolveDataAndP,
};

}  // namespace tolva::device

#pragma GCC pop_options

#endif  // TOLVA_PARITY_X86_BUILDS
