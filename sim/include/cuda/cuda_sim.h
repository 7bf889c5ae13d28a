// Services of the simulated GPU that have no runtime call of the same form:
// what device code (run on CPU threads) uses in place of built-in variables
// and plain device pointers, and the controls tests use to configure the
// GPU, inject failures and check that everything acquired was released.

#ifndef TOLVA_SIM_INCLUDE_CUDA_CUDA_SIM_H_
#define TOLVA_SIM_INCLUDE_CUDA_CUDA_SIM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda/driver_types.h"

namespace sim::cuda {

// ---- Device side ----------------------------------------------------------

// The block the calling kernel thread runs, and the launch's shape.
dim3 BlockIdx();
dim3 GridDim();
dim3 BlockDim();
// The block's dynamic shared memory (the launch's size, zero-filled).
void* DynamicShared();
// Host view of [device_address, + length) for device code. A range that is
// not device memory, a registered host range or a variable (for instance a
// host pointer) ends the kernel with cudaErrorIllegalAddress, as a device
// fault does.
void* DeviceView(uint64_t device_address, size_t length);
// The device address of a registered variable, by the name it was
// registered under; 0 when none. The form for a name that stays put (a
// literal) remembers what it found, per thread, by where the name lies,
// while no memory went away.
uint64_t SymbolAddressByName(const std::string& name);
uint64_t SymbolAddressByName(const char* name);
// DeviceView(SymbolAddressByName(name), length) for a literal name, in one
// look: how device code reaches a variable of its own module.
inline void* SymbolView(const char* name, size_t length);

namespace detail {

// The views of variables each thread reached last, by where their names lie:
// device code reaches its variables many times per command, and a look here
// is a few instructions where the full look-up is two calls. An entry holds
// while `view_epoch` stays as it was when it was filled; the epoch moves
// whenever device memory goes away and when running kernels are told to end.
struct RecentView {
  const char* name;
  void* view;
  size_t room;  // bytes of the variable from `view` on
  uint64_t epoch;
};
inline constexpr int kRecentViews = 64;
extern thread_local constinit RecentView recent_views[kRecentViews];
extern std::atomic<uint64_t> view_epoch;

inline RecentView& RecentViewOf(const char* name) {
  return recent_views[(reinterpret_cast<uintptr_t>(name) >> 3) % kRecentViews];
}
void* LookUpSymbolView(const char* name, size_t length);

}  // namespace detail

inline void* SymbolView(const char* name, size_t length) {
  const detail::RecentView& r = detail::RecentViewOf(name);
  if (r.name == name && length <= r.room &&
      r.epoch == detail::view_epoch.load(std::memory_order_acquire))
    return r.view;
  return detail::LookUpSymbolView(name, length);
}

// Wake-ups. Where hardware keeps polling, the simulated agents (the GPU's
// blocks, the host's threads, an SSD's controller) sleep when they find
// nothing to do; so a store that another agent may be asleep on is followed
// by WakeWaiters, and a poll that found nothing may sleep in WaitForWrites.
//
// Wakes whoever sleeps on the 32-bit word at `device_address`: host threads
// (sim::SleepOnPolledWord on the same memory) and, when the word is a
// register of a simulated SSD, its controller.
void WakeWaiters(uint64_t device_address);
// Sleeps at most about `nanos`, or until one of the `count` words (at most
// 128) no longer holds its value in `values` and its writer woke it. The
// bound is kept by the simulated machine's sleep watcher, which looks every
// millisecond: a bound below that lasts one to two milliseconds.
void WaitForWrites(const uint64_t* device_addresses, const uint32_t* values, int count,
                   uint32_t nanos);

// The name every thread that runs a block of a grid carries, so that a
// profile or a benchmark can tell device code's time from the host's.
inline constexpr char kBlockThreadName[] = "gpu-block";

// ---- Tests ----------------------------------------------------------------

// Forgets every device, allocation, registration, stream and fault (streams
// still running are ended) and reads the machine's GPUs anew. The registered
// image stays.
void Reset();

// The Nth call (1: the next) of `api` from now fails with `error` (a
// cudaError_t, CUresult or nvmlReturn_t value by the API's family).
void InjectFault(const std::string& api, int nth, int error);

// What is held: each count goes back to 0 once everything acquired was
// released.
struct Counters {
  int primary_context_retains = 0;  // retains minus releases, all devices
  int host_registrations = 0;
  int device_allocations = 0;  // cudaMalloc and cuMemAlloc
  int streams = 0;
  int running_grids = 0;
};
Counters Live();
// How often each kernel was launched, by name.
int LaunchCount(const std::string& kernel);
// Every launch in order: kernel name, grid, block, dynamic shared memory and
// the stream's creation number (0 for the default stream).
struct LaunchRecord {
  std::string kernel;
  dim3 grid, block;
  size_t shared_bytes = 0;
  int stream = 0;
};
std::vector<LaunchRecord> Launches();

// NVML of device `index`: the SM clock it reports, the locked clocks it was
// given (0 before), its driver models, the results of the set calls, and the
// compute mode it holds.
struct NvmlState {
  unsigned int sm_clock_mhz = 1950;
  unsigned int locked_min_mhz = 0, locked_max_mhz = 0;
  int driver_model_current = 1, driver_model_pending = 1;  // TCC
  int compute_mode = 0;
  int set_compute_mode_result = 0;
  int set_driver_model_result = 0;
};
NvmlState Nvml(int index);
void SetNvml(int index, const NvmlState& state);

}  // namespace sim::cuda

#endif  // TOLVA_SIM_INCLUDE_CUDA_CUDA_SIM_H_
