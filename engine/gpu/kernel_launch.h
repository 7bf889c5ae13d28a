// The launch of the persistent RAID kernels for one version of the IPC
// page: changed queue-pair records uploaded, the watch fields reset, the
// set-up kernels run, the primary and secondary grids launched, the kicker
// acknowledged, and then the monitor loop until the next kick.

#ifndef TOLVA_ENGINE_GPU_KERNEL_LAUNCH_H_
#define TOLVA_ENGINE_GPU_KERNEL_LAUNCH_H_

#include <cstdint>
#include <mutex>
#include <set>

#include <cuda/cuda_runtime_api.h>

#include "engine/gpu/gpu_thread_state.h"
#include "engine/gpu/monitor.h"
#include "engine/platform/clock.h"

namespace tolva {

class DMASpace;
class GPUDevice;

constexpr int kMaxCpuCount = 128;  // the virtual queues of a drive group
constexpr int kPrimaryThreads = 192;
constexpr size_t kPrimarySharedBytes = 20208;
constexpr int kSecondaryBlocks = 4;
constexpr int kSecondaryThreads = 1024;
constexpr size_t kSecondarySharedBytes = 14912;

// Blocks of the primary grid for a GPU of `sm_count` multiprocessors: four
// are left free, at most 20 are used.
int primary_block_count(int sm_count);

// Sets a kernel's shared-memory carve-out and dynamic size: 0 or the CUDA
// error.
cudaError_t set_grid_attributes(const void* kernel, size_t shared_bytes, const char* name);

struct LaunchArgs {
  GPUDevice& gpu;
  DMASpace& dma;
  GpuThreadState& state;
  std::unique_lock<std::mutex>& lock;  // the GPU-thread mutex, held
  Clock& clock;
  LockedClock& locked_clock;
  const std::set<uint32_t>& changed;  // queue-pair records to upload
};

// Launches and watches the kernels; returns after the next kick (or at once
// when nothing is launched), always having acknowledged the kicker. After a
// GPU assertion or a stop request it returns only when released, with the
// parked flag set and nothing cleaned up.
void LaunchRaidKernels(LaunchArgs& a);

}  // namespace tolva

#endif  // TOLVA_ENGINE_GPU_KERNEL_LAUNCH_H_
