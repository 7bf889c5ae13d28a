/*
 * Picks which table of parity loops runs and keeps that choice in one process-wide atomic. The
 * first use fills it with the best build the processor supports; each later kernel lookup reads it
 * again, so a switch takes effect at the next parity call.
 */
#include "engine/gpu/device/parity_build.h"

#include <atomic>

#include "engine/gpu/device/parity_kernels.h"

namespace tolva::device {

namespace {

const ParityKernels& KernelsOf(ParityBuild build) {
#ifdef TOLVA_PARITY_X86_BUILDS
  if (build == ParityBuild::kAvx2) return kAvx2ParityKernels;
  if (build == ParityBuild::kAvx512) return kAvx512ParityKernels;
#endif
  (void)build;
  return kPlainParityKernels;
}

// A function-local static is set up on first call, so parity works even from another file's static
// constructors.
std::atomic<ParityBuild>& Active() {
  static std::atomic<ParityBuild> active{SelectedParityBuild()};
  return active;
}

}  // namespace

const char* ParityBuildName(ParityBuild build) {
  switch (build) {
    case ParityBuild::kPlain:
      return "plain";
    case ParityBuild::kAvx2:
      return "AVX2";
    case ParityBuild::kAvx512:
      return "AVX-512";
  }
  return "?";
}

bool ProcessorRunsParityBuild(ParityBuild build) {
#ifdef TOLVA_PARITY_X86_BUILDS
  // Parity may be asked for before the constructors that fill in the
  // processor's features have run.
  __builtin_cpu_init();
  if (build == ParityBuild::kAvx2) return __builtin_cpu_supports("avx2");
  // Tests the same level the AVX-512 table is compiled for, not just one AVX-512 feature.
  if (build == ParityBuild::kAvx512) return __builtin_cpu_supports("x86-64-v4");
#endif
  return build == ParityBuild::kPlain;
}

ParityBuild SelectedParityBuild() {
  // Widest first, since a processor with x86-64-v4 also passes the AVX2 test.
  for (ParityBuild build : {ParityBuild::kAvx512, ParityBuild::kAvx2})
    if (ProcessorRunsParityBuild(build)) return build;
  return ParityBuild::kPlain;
}

ParityBuild ActiveParityBuild() {
  // Relaxed is enough: the value only selects among constant tables.
  return Active().load(std::memory_order_relaxed);
}

bool UseParityBuild(ParityBuild build) {
  if (!ProcessorRunsParityBuild(build)) return false;
  Active().store(build, std::memory_order_relaxed);
  return true;
}

const ParityKernels& ActiveParityKernels() {
  return KernelsOf(ActiveParityBuild());
}

}  // namespace tolva::device
