#include "engine/gpu/device/parity.h"

#include "engine/gpu/device/gf256.h"
#include "engine/gpu/device/parity_kernels.h"

// The row logic: which loops a generation or a recovery takes. The loops
// themselves come in builds for the processor's instruction set
// (parity_build.h).

namespace tolva::device {

namespace {

void Generate(const uint8_t* const* data, int count, uint32_t skip, uint8_t* p, uint8_t* q,
              size_t bytes) {
  ActiveParityKernels().generate(data, count, skip, p, q, 0, bytes);
}

void XorOthers(const uint8_t* const* strips, int count, int skip, uint8_t* out, size_t bytes) {
  ActiveParityKernels().xor_others(strips, count, skip, out, 0, bytes);
}

// Two lost data strips x < y. On entry dx holds Dx ^ Dy (P with the
// survivors XOR-ed out) and dy holds 2^x Dx ^ 2^y Dy (Q likewise). Then
// Dx = (Qxy ^ 2^y Pxy) / (2^x ^ 2^y) and Dy = Pxy ^ Dx.
void SolveTwoData(uint8_t* dx, uint8_t* dy, int x, int y, size_t bytes) {
  const uint8_t inv = GfInv(static_cast<uint8_t>(GfPow2(x) ^ GfPow2(y)));
  const uint8_t pcoef = GfMul(GfPow2(y), inv);
  ActiveParityKernels().solve_two_data(dx, dy, inv, pcoef, 0, bytes);
}

// Lost data strip x and P. On entry dx holds 2^x Dx (Q with the survivors
// out) and p the XOR of the survivors; Dx = 2^-x of it, and P gains Dx.
void SolveDataAndP(uint8_t* dx, uint8_t* p, int x, size_t bytes) {
  ActiveParityKernels().solve_data_and_p(dx, p, GfPow2(-x), 0, bytes);
}

}  // namespace

void XorParity(const uint8_t* const* data, int count, uint8_t* p, size_t bytes) {
  XorOthers(data, count, -1, p, bytes);
}

void PqParity(const uint8_t* const* data, int count, uint8_t* p, uint8_t* q, size_t bytes) {
  if (count < 1 || count > kMaxDataStrips) return;
  Generate(data, count, 0, p, q, bytes);
}

void XorInto(uint8_t* dst, const uint8_t* src, size_t bytes) {
  ActiveParityKernels().xor_into(dst, src, 0, bytes);
}

void MulXorInto(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t bytes) {
  ActiveParityKernels().mul_xor_into(dst, src, coef, 0, bytes);
}

void MulInPlace(uint8_t* dst, uint8_t coef, size_t bytes) {
  ActiveParityKernels().mul_in_place(dst, coef, 0, bytes);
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
    Generate(strips, d, 0, nullptr, strips[q], bytes);
    return true;
  }
  if (x == p) {  // P and Q
    Generate(strips, d, 0, strips[p], strips[q], bytes);
    return true;
  }
  if (y == q) {  // data and Q: the data through P, then Q anew
    if (!RecoverRaid5(strips, d, x, bytes)) return false;
    Generate(strips, d, 0, nullptr, strips[q], bytes);
    return true;
  }
  if (y == p) {  // data and P: the data through Q
    Generate(strips, d, 1u << x, strips[p], strips[x], bytes);
    XorInto(strips[x], strips[q], bytes);
    SolveDataAndP(strips[x], strips[p], x, bytes);
    return true;
  }
  // two data strips
  const uint32_t skip = (1u << x) | (1u << y);
  Generate(strips, d, skip, strips[x], strips[y], bytes);
  XorInto(strips[x], strips[p], bytes);
  XorInto(strips[y], strips[q], bytes);
  SolveTwoData(strips[x], strips[y], x, y, bytes);
  return true;
}

}  // namespace tolva::device
