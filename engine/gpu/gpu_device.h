// The engine's one CUDA GPU. Every thread that uses it selects it; the object
// holds the primary context for its lifetime, applies the NVML settings the
// RAID kernels need (exclusive-process compute mode, locked clocks), verifies
// that they can run on it, and keeps track of the host ranges it has mapped
// (in the engine's process) and registered with CUDA.

#ifndef TOLVA_ENGINE_GPU_GPU_DEVICE_H_
#define TOLVA_ENGINE_GPU_GPU_DEVICE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/platform/kernel_requests.h"

namespace tolva {

// One registered range: where it lies in the engine's process (`host`), on
// the GPU (`device`) and in physical memory (`physical`); `physical` 0 marks a
// free entry.
struct BufferEntry {
  uint64_t host = 0;
  uint64_t device = 0;
  uint64_t physical = 0;
};

// One 64 KiB page of a BAR1 allocation.
struct Bar1Page {
  uint64_t host = 0;
  uint64_t bar1 = 0;
  uint64_t device = 0;
};

// The operating system's BAR1 services. None works on Windows: every hook
// fails there, so BAR1 stays off.
struct Bar1Hooks {
  std::function<int(uint32_t domain, uint32_t bus, uint32_t device, uint64_t* base, uint64_t* size)>
      setup;
  std::function<int(uint64_t device_address, uint64_t size, std::vector<uint64_t>* bar1_pages)> pin;
  std::function<int(uint64_t device_address, uint64_t size)> unpin;
  std::function<uint64_t(uint64_t bar1_address, uint64_t size)> map_for_host;
};
Bar1Hooks WindowsBar1Hooks();

class GPUDevice {
 public:
  // Selects, checks and configures the GPU of `ordinal`; null after an error
  // line, with no primary context left retained.
  static std::shared_ptr<GPUDevice> Create(KernelChannel channel, int ordinal,
                                           Bar1Hooks hooks = WindowsBar1Hooks());
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // Makes the GPU current for the calling thread: 0 or -5.
  int select_device();
  // Current SM clock in MHz, 0 on failure.
  unsigned int get_gpu_clock();
  // Locks the GPU clocks to `mhz` (minimum and maximum).
  void set_gpu_clock(unsigned int mhz);

  // Maps [phys, + len) into the process through the driver and registers it
  // with CUDA; all zero on failure.
  BufferEntry map_physical(uint64_t phys, uint64_t len, bool system_memory);
  // Queues a mapped range for unmapping at the next flush; GPU kernels that
  // still use it are not affected until then.
  void unmap_physical(uint64_t phys, uint64_t len);
  void unmap_now(uint64_t phys, uint64_t len);
  void flush_unmap_queue();

  bool bar1_supported() const { return bar1_supported_; }
  uint64_t bar1_base() const { return bar1_base_; }
  uint64_t bar1_size() const { return bar1_size_; }
  // GPU memory pinned into the BAR1 window; 0 or negative.
  int bar1_dma_alloc(uint64_t size, uint64_t* device_address, std::vector<Bar1Page>* pages);
  void bar1_dma_free(uint64_t device_address, const std::vector<Bar1Page>& pages);

  // Consistency-check events: the fetched events stay valid until the next
  // fetch; clearing the device list leaves them in place.
  int fetch_event_list(uint32_t* count, const uint64_t** events);
  int clear_event_list(uint32_t count);

  int ordinal() const { return ordinal_; }
  int sm_count() const { return sm_count_; }
  int compute_major() const { return compute_major_; }
  const std::string& uuid_text() const { return uuid_; }
  std::string pci_text() const;
  // Ranges mapped and not yet unmapped (tests).
  size_t mapped_ranges();

 private:
  struct Mapping {
    uint64_t host = 0, device = 0, length = 0;
    void* mapped = nullptr;  // the driver's mapping, which the unmap names
    uint64_t mapped_length = 0;
  };
  GPUDevice(KernelChannel channel, int ordinal, Bar1Hooks hooks);
  // Unregisters and unmaps one range; the caller holds the mutex.
  void Release(uint64_t phys, const Mapping& m);

  uint32_t pci_domain_ = 0, pci_bus_ = 0, pci_device_ = 0;
  int ordinal_ = 0;
  uint64_t bar1_base_ = 0, bar1_size_ = 0;
  bool bar1_supported_ = false;
  bool holds_context_ = false;  // the primary context is released with the object
  KernelChannel channel_;
  Bar1Hooks hooks_;
  std::mutex map_mu_;
  // By physical address; the engine maps thousands of buffers at start.
  std::unordered_map<uint64_t, Mapping> mapped_;
  // Ordered: the queue is flushed in ascending physical address.
  std::map<uint64_t, Mapping> unmap_queue_;
  std::string uuid_;
  int sm_count_ = 0;
  int compute_major_ = 0;
  std::vector<uint64_t> events_;  // 8192 events of 8 bytes
};

// Checks the GPU's driver model and switches a GPU under the display model
// (WDDM) to a compute model: MCDM when `build_26100_or_later` answers true,
// else TCC. True when no switch was needed or it was made (then `*reboot`).
bool check_driver_model(int ordinal, bool* reboot,
                        const std::function<bool()>& build_26100_or_later);

}  // namespace tolva

#endif  // TOLVA_ENGINE_GPU_GPU_DEVICE_H_
