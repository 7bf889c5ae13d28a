/*
 * Brings up two long-running GPU grids for one launch and stays with them until they end.
 * LaunchRaidKernels resets the watch fields of the IPC page, runs three set-up kernels to
 * completion, starts the primary and secondary grids on separate streams, then hands over to
 * monitor_loop. The caller holds the state mutex, and each way out acknowledges the waiting
 * kicker, failures included, so an acknowledgement does not prove that kernels run. Grids stop
 * when the running and requested versions differ, which EndPrimaryGrid uses to undo half a launch.
 */
#include "engine/gpu/kernel_launch.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

#include "engine/gpu/device/device_image.h"
#include "engine/gpu/device_tables.h"
#include "engine/gpu/diagnostics.h"
#include "engine/gpu/dma_space.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/ipc_page.h"

namespace tolva {
namespace {

bool AnyLiveRecordActive(const uint8_t* page) {
  for (int dg = 0; dg < ipc::kDriveGroups; ++dg)
    if (ipc::LiveRecordActive(page, dg)) return true;
  return false;
}

// Heartbeats, flags, block count and DMA error counters for a launch at `t`.
void ResetWatchFields(uint8_t* page, uint32_t t, int primary_blocks) {
  // Stamps start at the launch time, so an age worked out from them begins at zero. Block 19, warp
  // 5 is the last that fits: 2768 + (19 * 6 + 5) * 4 = 3244, just below the secondary stamps at
  // 3248.
  for (int b = 0; b < primary_blocks; ++b) {
    for (int w = 0; w < ipc::kPrimaryWarps; ++w)
      ipc::Store<uint32_t>(page, ipc::kPrimaryStamps + (b * ipc::kPrimaryWarps + w) * 4, t);
    ipc::Store<uint8_t>(page, ipc::kPrimaryBlockFlags + b, 0);
  }
  for (int i = 0; i < ipc::kSecondaryBlocks * ipc::kSecondaryWarps; ++i) {
    ipc::Store<uint32_t>(page, ipc::kSecondaryStamps + i * 4, t);
    ipc::Store<uint8_t>(page, ipc::kSecondaryWarpFlags + i, 0);
  }
  ipc::Store<uint32_t>(page, ipc::kPrimaryBlockCount, static_cast<uint32_t>(primary_blocks));
  for (int i = 0; i < ipc::kDriveInstances; ++i)
    ipc::Store<uint32_t>(page, ipc::kDmaErrorCounts + 4 * i, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The streams and the printf buffer of one launch.
struct LaunchResources {
  cudaStream_t stream1 = nullptr;
  cudaStream_t stream2 = nullptr;
  void* printf_buffer = nullptr;

  void Release() {
    // Both streams are drained before anything is freed, since a running kernel may still use the
    // printf buffer. This blocks until the grids end, so a persistent grid must be told to stop
    // first. Null handles are skipped, which lets a half-finished set-up be released as well.
    if (stream1) cudaStreamSynchronize(stream1);
    if (stream2) cudaStreamSynchronize(stream2);
    if (stream1) cudaStreamDestroy(std::exchange(stream1, nullptr));
    if (stream2) cudaStreamDestroy(std::exchange(stream2, nullptr));
    cudaDeviceSynchronize();
    if (printf_buffer) {
      cudaFree(std::exchange(printf_buffer, nullptr));
      set_printf_buffer(0);
      const uint64_t none = 0;
      cudaMemcpyToSymbol(&device::globalPrintfBuffer, &none, 8, 0, cudaMemcpyHostToDevice);
      cudaMemcpyToSymbol(&device::printfBufferPtr, &none, 8, 0, cudaMemcpyHostToDevice);
    }
  }
};

bool SetUpPrintfBuffer(LaunchResources& r) {
  if (cudaMalloc(&r.printf_buffer, device::kPrintfBufferSize) != cudaSuccess) {
    r.printf_buffer = nullptr;
    return false;
  }
  cudaMemset(r.printf_buffer, 0, device::kPrintfBufferSize);
  uint64_t address = reinterpret_cast<uint64_t>(r.printf_buffer);
  uint32_t length = device::kPrintfBufferSize;
  cudaMemcpyToSymbol(&device::globalPrintfBuffer, &address, 8, 0, cudaMemcpyHostToDevice);
  cudaMemcpyToSymbol(&device::printfBufferPtr, &address, 8, 0, cudaMemcpyHostToDevice);
  cudaMemcpyToSymbol(&device::printfBufferLength, &length, 4, 0, cudaMemcpyHostToDevice);
  set_printf_buffer(address);
  return true;
}

// Ends a primary grid whose partner could not be launched: the grids end
// once the versions differ; afterwards they agree again, so the GPU thread
// waits for the next kick instead of relaunching at once.
void EndPrimaryGrid(uint8_t* page, LaunchResources& r) {
  // With both versions at 7, running becomes 8, the grid sees the difference and ends, and 7 is
  // put back. Restoring it before the synchronize could let the grid miss the change and run on.
  // Kick cannot raise the requested version meanwhile, because it needs the mutex held here.
  uint64_t requested = ipc::Load<uint64_t>(page, ipc::kRequestedVersion);
  ipc::Store<uint64_t>(page, ipc::kRunningVersion, requested + 1);
  cudaStreamSynchronize(r.stream1);
  ipc::Store<uint64_t>(page, ipc::kRunningVersion, requested);
  r.Release();
}

// One set-up kernel on stream 1; false (logged) when it does not launch.
bool LaunchSetup(const void* kernel, const char* name, dim3 grid, dim3 block, void** args,
                 cudaStream_t stream) {
  cudaError_t e = cudaLaunchKernel(kernel, grid, block, args, 0, stream);
  if (e == cudaSuccess) return true;
  cudaGetLastError();
  spdlog::error("Launch setup kernel {} Error: {}", name, cudaGetErrorString(e));
  return false;
}

}  // namespace

// The cap matches the room for stamps and flags in the IPC page: 30 SMs give min(26, 20) = 20
// blocks, 16 SMs give 12.
int primary_block_count(int sm_count) {
  return std::min(sm_count - 4, ipc::kMaxPrimaryBlocks);
}

// Has to precede the launch, which fails if it asks for more dynamic shared memory than the
// kernel's set maximum. The read-back serves the log, yet its failure counts as an error too.
cudaError_t set_grid_attributes(const void* kernel, size_t shared_bytes, const char* name) {
  cudaError_t e = cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
  if (e != cudaSuccess) {
    spdlog::error("Set {} shared memory carve-out preference failed", name);
    return e;
  }
  e = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                           static_cast<int>(shared_bytes));
  if (e != cudaSuccess) {
    spdlog::error("Set {} shared memory size:{} failed", name, shared_bytes);
    return e;
  }
  cudaFuncAttributes attr;
  e = cudaFuncGetAttributes(&attr, kernel);
  if (e != cudaSuccess) {
    spdlog::error("Get {} shared memory attributes failed", name);
    return e;
  }
  spdlog::debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", name,
                attr.preferredShmemCarveout, attr.sharedSizeBytes, attr.maxDynamicSharedSizeBytes);
  return cudaSuccess;
}

void LaunchRaidKernels(LaunchArgs& a) {
  GpuThreadState& s = a.state;
  uint8_t* page = s.ipc_page;
  int cpus = s.cpu_count;
  int queues = s.min_queue_count;
  if (cpus > kMaxCpuCount) {
    spdlog::error("cpunr({}) > NVMeMaxDGQNR({})", cpus, kMaxCpuCount);
    s.Acknowledge();
    return;
  }
  if (update_nvme_qps(a.changed) != 0) {
    s.Acknowledge();
    spdlog::error("Failed to update nvme qps");
    return;
  }
  if (!AnyLiveRecordActive(page)) {
    s.Acknowledge();
    spdlog::info("No active DGs");
    return;
  }
  int blocks = primary_block_count(a.gpu.sm_count());
  ResetWatchFields(page, static_cast<uint32_t>(wall_seconds(&a.clock)), blocks);

  // Has no destructor: once a stream exists, each return below must see that Release is called,
  // except the parked one.
  LaunchResources r;
  if (cudaStreamCreate(&r.stream1) != cudaSuccess) {
    r.stream1 = nullptr;
    spdlog::error("Failed to create stream 1");
    s.Acknowledge();
    return;
  }
  if (cudaStreamCreate(&r.stream2) != cudaSuccess) {
    r.stream2 = nullptr;
    spdlog::error("Failed to create stream 2");
    r.Release();
    s.Acknowledge();
    return;
  }
  if (!SetUpPrintfBuffer(r)) {
    spdlog::error("Failed to init cuPrintf");
    r.Release();
    s.Acknowledge();
    return;
  }

  uint64_t ipc_device = s.ipc_entry.device;
  void* f78_args[] = {&ipc_device, &cpus};
  void* f79_args[] = {&queues, &blocks};
  void* no_args[] = {nullptr};
  // Work on one stream runs in the order it was issued, so each kernel starts after the previous
  // one has finished; the first failed launch skips the rest.
  if (!LaunchSetup(device::KernelHandle(&device::f78), "f78", dim3(4), dim3(512), f78_args,
                   r.stream1) ||
      !LaunchSetup(device::KernelHandle(&device::f79), "f79", dim3(1), dim3(1), f79_args,
                   r.stream1) ||
      !LaunchSetup(device::KernelHandle(&device::f80), "f80", dim3(4), dim3(512), no_args,
                   r.stream1)) {
    r.Release();
    s.Acknowledge();
    return;
  }
  // A set-up kernel that faulted leaves the queues half prepared: no
  // persistent grid runs on them, as when a set-up kernel does not launch.
  if (cudaError_t setup = cudaStreamSynchronize(r.stream1); setup != cudaSuccess) {
    cudaGetLastError();
    spdlog::error("Setup kernels Error: {}", cudaGetErrorString(setup));
    r.Release();
    s.Acknowledge();
    return;
  }
  if (a.dma.has_counter_pages()) a.dma.refresh_clock_word(true);

  const void* primary = device::KernelHandle(&device::gpu_nvme_main);
  const void* secondary = device::KernelHandle(&device::gpu_k2);
  // Both grids are configured before either starts, so a failure here needs only a plain Release
  // and no grid has to be stopped.
  cudaError_t e = set_grid_attributes(primary, kPrimarySharedBytes, "primary grid");
  if (e == cudaSuccess) e = set_grid_attributes(secondary, kSecondarySharedBytes, "secondary grid");
  if (e != cudaSuccess) {
    r.Release();
    s.Acknowledge();
    spdlog::error("Set grid attribute Error: {}", cudaGetErrorString(e));
    return;
  }

  void* primary_args[] = {&queues};
  e = cudaLaunchKernel(primary, dim3(blocks), dim3(kPrimaryThreads), primary_args,
                       kPrimarySharedBytes, r.stream1);
  bool primary_started = e == cudaSuccess;
  // Picks up an error still pending from an earlier unchecked call on this thread, such as a copy
  // to a device symbol, so e can hold an error although the grid runs; primary_started keeps the
  // two cases apart.
  if (e == cudaSuccess) e = cudaGetLastError();
  if (e != cudaSuccess) {
    // A grid that started runs until told to end: waiting for it alone
    // would never return.
    if (primary_started)
      EndPrimaryGrid(page, r);
    else
      r.Release();
    s.Acknowledge();
    spdlog::error("Launch primary grid Error: {}", cudaGetErrorString(e));
    return;
  }
  void* secondary_args[] = {&cpus};
  // Needs its own stream: the primary grid occupies stream 1 until it ends, and work queued behind
  // it would not start.
  e = cudaLaunchKernel(secondary, dim3(kSecondaryBlocks), dim3(kSecondaryThreads), secondary_args,
                       kSecondarySharedBytes, r.stream2);
  if (e == cudaSuccess) e = cudaGetLastError();
  if (e != cudaSuccess) {
    EndPrimaryGrid(page, r);
    s.Acknowledge();
    spdlog::error("Launch secondary grid Error: {}", cudaGetErrorString(e));
    return;
  }

  s.Acknowledge();
  cudaStreamQuery(r.stream1);
  cudaStreamQuery(r.stream2);
  // If the versions already differ, the grids are due to end without monitoring, and Release only
  // has to wait for them.
  if (ipc::Load<uint64_t>(page, ipc::kRunningVersion) ==
      ipc::Load<uint64_t>(page, ipc::kRequestedVersion)) {
    MonitorContext m{s, a.lock, a.gpu, a.dma, a.clock, a.locked_clock, blocks};
    if (monitor_loop(m)) return;  // parked, then released: everything stays
  }
  r.Release();
}

}  // namespace tolva
