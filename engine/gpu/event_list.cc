// The consistency-check event list of the running device image: fetched and
// cleared on a stream of their own, while the persistent kernels run.

#include <cuda/cuda_runtime_api.h>
#include <spdlog/spdlog.h>

#include <vector>

#include "engine/gpu/device/device_image.h"
#include "engine/gpu/gpu_device.h"

namespace tolva {
namespace {

// Synchronises and destroys the stream when it goes.
class CopyStream {
 public:
  // Takes over a stream that was already created; the caller must not destroy it.
  explicit CopyStream(cudaStream_t s) : stream_(s) {}
  ~CopyStream() {
    // cudaStreamDestroy returns without waiting for queued work. The wait keeps a copy into
    // `events_` from still running after an error return.
    cudaStreamSynchronize(stream_);
    cudaStreamDestroy(stream_);
  }
  cudaStream_t get() const { return stream_; }

 private:
  cudaStream_t stream_;
};

}  // namespace

int GPUDevice::fetch_event_list(uint32_t* count, const uint64_t** events) {
  *count = 0;
  *events = nullptr;
  // The current CUDA device is a per-thread setting, so it is selected before the stream is
  // created on whatever thread calls.
  if (int rc = select_device(); rc != 0) {
    spdlog::error("{} Failed to select device", "fetch_event_list");
    return rc;
  }
  cudaStream_t raw;
  cudaError_t e = cudaStreamCreate(&raw);
  if (e != cudaSuccess) {
    spdlog::error("{} Failed to create copy stream, {}", "fetch_event_list", cudaGetErrorString(e));
    return -5;
  }
  CopyStream stream(raw);
  uint32_t n = 0;
  e = cudaMemcpyFromSymbolAsync(&n, &device::cc_event_nr, 4, 0, cudaMemcpyDeviceToHost, raw);
  // The count has to arrive before the next copy can be sized, hence a wait of its own.
  if (e == cudaSuccess) e = cudaStreamSynchronize(raw);
  if (e != cudaSuccess) {
    spdlog::error("Failed to copy cc_event_nr, {}", cudaGetErrorString(e));
    return -5;
  }
  // An empty list also returns -5, but without a log line, so callers cannot tell it from a failed
  // copy by the code alone.
  if (n == 0) return -5;
  // `events_` has room for kMaxCcEvents entries; a larger count would make the copy below write
  // past it.
  if (n > device::kMaxCcEvents) {
    spdlog::error("Reported invalid event number: {}", n);
    return -5;
  }
  // Events are 8 bytes each, so 3 events copy 24 bytes.
  e = cudaMemcpyFromSymbolAsync(events_.data(), &device::cc_event_list, size_t{n} * 8, 0,
                                cudaMemcpyDeviceToHost, raw);
  if (e != cudaSuccess) {
    spdlog::error("Failed to copy cc_event_list, {}", cudaGetErrorString(e));
    return -5;
  }
  e = cudaStreamSynchronize(raw);
  if (e != cudaSuccess) {
    spdlog::error("Failed to synchronize stream after fetch event list, {}", cudaGetErrorString(e));
    return -5;
  }
  *count = n;
  *events = events_.data();
  // The outputs are set only after the last wait succeeded. The pointer refers to this object's
  // own buffer, which the next fetch overwrites.
  return 0;
}

int GPUDevice::clear_event_list(uint32_t count) {
  // Checked before anything is allocated, because `count` sizes both the zero buffer and the write
  // into the device list.
  if (count > device::kMaxCcEvents) {
    spdlog::error("Invalid event number: {}", count);
    return -22;
  }
  if (int rc = select_device(); rc != 0) {
    spdlog::error("{} Failed to select device", "clear_event_list");
    return rc;
  }
  cudaStream_t raw;
  cudaError_t e = cudaStreamCreate(&raw);
  if (e != cudaSuccess) {
    spdlog::error("{} Failed to create copy stream, {}", "clear_event_list", cudaGetErrorString(e));
    return -5;
  }
  CopyStream stream(raw);
  // The fetched events stay in the host buffer: a caller that clears the
  // device list right after fetching still reads what it fetched.
  std::vector<uint64_t> zeros(count);
  e = cudaMemcpyToSymbolAsync(&device::cc_event_list, zeros.data(), size_t{count} * 8, 0,
                              cudaMemcpyHostToDevice, raw);
  if (e != cudaSuccess) {
    spdlog::error("Unable to zero out cc_event_list, {}", cudaGetErrorString(e));
    return -5;
  }
  // Static, so the source of the asynchronous copy outlives this call.
  static const uint32_t kZero = 0;
  // Both writes go through one stream and therefore run in order: the entries are zeroed before
  // the count drops to 0.
  e = cudaMemcpyToSymbolAsync(&device::cc_event_nr, &kZero, 4, 0, cudaMemcpyHostToDevice, raw);
  if (e != cudaSuccess) {
    spdlog::error("Unable to zero out cc_event_nr, {}", cudaGetErrorString(e));
    return -5;
  }
  // Success is reported only once the device holds the zeros.
  e = cudaStreamSynchronize(raw);
  if (e != cudaSuccess) {
    spdlog::error("Failed to synchronize stream after clear event list, {}", cudaGetErrorString(e));
    return -5;
  }
  return 0;
}

}  // namespace tolva
