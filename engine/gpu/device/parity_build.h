// The builds of the parity loops. Each suits one kind of processor and all
// give the same bytes; the best one the processor can run is taken the
// first time parity is computed. Tests and benchmarks may put another in
// its place to compare them.

#ifndef TOLVA_ENGINE_GPU_DEVICE_PARITY_BUILD_H_
#define TOLVA_ENGINE_GPU_DEVICE_PARITY_BUILD_H_

namespace tolva::device {

enum class ParityBuild { kPlain, kAvx2, kAvx512 };

constexpr ParityBuild kParityBuilds[] = {ParityBuild::kPlain, ParityBuild::kAvx2,
                                         ParityBuild::kAvx512};

// "plain", "AVX2" or "AVX-512".
const char* ParityBuildName(ParityBuild build);

// Whether this binary has `build` and the processor can run it.
bool ProcessorRunsParityBuild(ParityBuild build);

// The build the processor's instruction set selects.
ParityBuild SelectedParityBuild();

// The build the parity functions use now.
ParityBuild ActiveParityBuild();

// Makes the parity functions use `build` from now on; false, with nothing
// changed, when the processor cannot run it. No parity may be in progress.
bool UseParityBuild(ParityBuild build);

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_PARITY_BUILD_H_
