// The simulated GPUs of this process: the devices the machine describes, the
// registered device image (kernels and variables by name), device memory,
// streams, per-call faults, NVML state and the counters tests read. One
// instance per process, shared by the runtime, driver and NVML entry points.

#ifndef TOLVA_SIM_CUDA_SIM_GPU_H_
#define TOLVA_SIM_CUDA_SIM_GPU_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cuda/cuda_registration.h"
#include "cuda/cuda_sim.h"
#include "sim/cuda/device_memory.h"

namespace sim::cuda {

struct DeviceInfo {
  std::string name;
  std::string uuid;  // "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
  uint8_t uuid_bytes[16] = {};
  uint32_t pci_domain = 0, pci_bus = 0, pci_device = 0;
  int sm_count = 24;
  int major = 8, minor = 6;
  int driver_version = 12040;
  uint64_t memory_bytes = uint64_t{16} << 30;
  size_t shared_per_block = 49152;
  size_t shared_per_block_optin = 101376;
  size_t stack_size = 1024;
  int primary_retains = 0;
  unsigned int flags = 0;
  NvmlState nvml;
};

struct Kernel {
  std::string name;
  cudaSimKernelEntry entry = nullptr;
  std::vector<size_t> param_sizes;
  size_t static_shared = 0;
  int max_dynamic_shared = 48 * 1024;
  int carveout = -1;
};

struct Variable {
  std::string name;
  size_t size = 0;
  uint64_t device = 0;
};

// Thrown inside kernel threads when device code touches memory that is not
// the device's; ends the kernel with cudaErrorIllegalAddress.
struct DeviceFault {};

// An in-order queue of work run by a worker thread of its own.
class Stream {
 public:
  explicit Stream(int number);
  ~Stream();  // waits for the queued work
  int number() const { return number_; }
  void Enqueue(std::function<cudaError_t()> work);
  // Waits until the queue is empty; the first error of its work since the
  // last synchronisation.
  cudaError_t Synchronize();
  bool Idle();

 private:
  void Run();

  const int number_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<cudaError_t()>> queue_;
  bool busy_ = false;
  bool closing_ = false;
  cudaError_t error_ = cudaSuccess;
  std::thread worker_;
};

class SimGpu {
 public:
  static SimGpu& Instance();

  // Devices (read from the machine on first use and on Reset).
  int DeviceCount();
  DeviceInfo* Device(int ordinal);  // null when there is none
  int& CurrentDevice();             // of the calling thread

  // Per-call faults: the error to fail this call of `api` with, or 0.
  int TakeFault(const std::string& api);
  void AddFault(const std::string& api, int nth, int error);

  // The calling thread's last runtime error.
  cudaError_t& LastError();
  cudaError_t Fail(cudaError_t error) { return LastError() = error; }

  DeviceMemory& memory() { return memory_; }

  // Registration.
  void RegisterKernel(const void* handle, Kernel kernel);
  void RegisterVariable(const void* handle, const std::string& name, size_t size);
  Kernel* FindKernel(const void* handle);
  const Variable* FindVariable(const void* handle);
  uint64_t VariableByName(const std::string& name);

  // Streams; null is the default stream, which runs its work at once.
  cudaStream_t CreateStream();
  bool DestroyStream(cudaStream_t stream);
  Stream* FindStream(cudaStream_t stream);
  // Runs `work` on `stream` (at once on the default stream).
  cudaError_t Submit(cudaStream_t stream, std::function<cudaError_t()> work);
  cudaError_t SynchronizeAll();

  // Launch of a checked kernel on its stream; the blocks run on threads of
  // their own and the work ends when every block has.
  cudaError_t Launch(Kernel* kernel, dim3 grid, dim3 block, void** args, size_t shared,
                     cudaStream_t stream);

  bool aborting() const { return aborting_; }
  bool nvml_ready() const { return nvml_refs_ > 0; }
  void NvmlInit() { ++nvml_refs_; }
  bool NvmlShutdown();

  // Guards the device records (NVML state, retains) against other threads.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }

  void Reset();
  Counters Live();
  std::vector<LaunchRecord> Launches();
  int LaunchCount(const std::string& kernel);

 private:
  SimGpu() = default;
  void LoadDevices();
  void AllocateVariables();

  std::recursive_mutex mu_;
  bool loaded_ = false;
  std::vector<DeviceInfo> devices_;
  std::map<std::string, std::vector<std::pair<int, int>>> faults_;  // api -> {countdown, error}
  DeviceMemory memory_;
  std::map<const void*, Kernel> kernels_;
  std::map<const void*, Variable> variables_;
  std::map<cudaStream_t, std::unique_ptr<Stream>> streams_;
  int next_stream_ = 1;
  std::vector<LaunchRecord> launches_;
  std::atomic<int> running_grids_{0};
  std::atomic<bool> aborting_{false};
  int nvml_refs_ = 0;
};

// The block context of the calling kernel thread.
struct BlockContext {
  dim3 block_idx, grid, block;
  void* shared = nullptr;
};
BlockContext*& CurrentBlock();

// The process's simulated GPUs.
inline SimGpu& Gpu() {
  return SimGpu::Instance();
}

}  // namespace sim::cuda

#endif  // TOLVA_SIM_CUDA_SIM_GPU_H_
