// The loops under the parity functions, one table of them per build (see
// parity_build.h). Each kernel covers bytes [from, to) of its buffers; a
// build whose wide loops leave a tail hands the tail to the plain build.

#ifndef TOLVA_ENGINE_GPU_DEVICE_PARITY_KERNELS_H_
#define TOLVA_ENGINE_GPU_DEVICE_PARITY_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace tolva::device {

struct ParityKernels {
  // Q, and P unless p is null, of the `count` strips whose bit is clear in
  // `skip` (a skipped strip counts as zeros).
  void (*generate)(const uint8_t* const* data, int count, uint32_t skip, uint8_t* p, uint8_t* q,
                   size_t from, size_t to);
  // out = the XOR of the strips other than strip `skip` (-1 for none).
  void (*xor_others)(const uint8_t* const* strips, int count, int skip, uint8_t* out, size_t from,
                     size_t to);
  // dst ^= src.
  void (*xor_into)(uint8_t* dst, const uint8_t* src, size_t from, size_t to);
  // dst ^= coef * src.
  void (*mul_xor_into)(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t from, size_t to);
  // dst = coef * dst.
  void (*mul_in_place)(uint8_t* dst, uint8_t coef, size_t from, size_t to);
  // x = a * y ^ b * x, then y = x (as it was) ^ x (as it is now): the last
  // step of the recovery of two data strips.
  void (*solve_two_data)(uint8_t* x, uint8_t* y, uint8_t a, uint8_t b, size_t from, size_t to);
  // x = coef * x, then p ^= x: the last step of the recovery of a data strip
  // and P.
  void (*solve_data_and_p)(uint8_t* x, uint8_t* p, uint8_t coef, size_t from, size_t to);
};

extern const ParityKernels kPlainParityKernels;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__)
#define TOLVA_PARITY_X86_BUILDS 1
extern const ParityKernels kAvx2ParityKernels;
extern const ParityKernels kAvx512ParityKernels;
#endif

// The table of the build in use.
const ParityKernels& ActiveParityKernels();

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_PARITY_KERNELS_H_
