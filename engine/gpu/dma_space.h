// The engine's view of the memory the kernel library shares with the kernel
// and the GPU: the page pools of every NUMA node and the preallocated
// buffers (IPC page, drive and virtual queues, doorbell pages), each mapped
// into the engine's process and registered with the GPU, with the three
// addresses of every buffer for the code that builds the queue-pair records.

#ifndef TOLVA_ENGINE_GPU_DMA_SPACE_H_
#define TOLVA_ENGINE_GPU_DMA_SPACE_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/gpu/gpu_device.h"
#include "engine/platform/kernel_requests.h"

namespace tolva {

// Entries of the preallocated-buffer map, in the driver's table order.
namespace prealloc {
constexpr size_t kIpcPage = 0;
constexpr size_t kVirtualSq = 1;    // + v * 128 + (q - 1)
constexpr size_t kVirtualCq = 513;  // + v * 128 + (q - 1)
constexpr size_t kDriveSq = 1025;   // + p * 65 + (q - 1)
constexpr size_t kDriveCq = 3105;   // + p * 65 + (q - 1)
constexpr size_t kDoorbell = 5185;  // + p for drive p, + 32 + v for controller v
constexpr size_t kEntries = 5221;
// Size of the buffer of entry `index`.
uint64_t EntrySize(size_t index);
}  // namespace prealloc

// Fields of the DMA pool record the host reads.
namespace pool_record {
constexpr size_t kNodeCount = 0;
constexpr size_t kKernPages = 12;
constexpr size_t kGpuPages = 16;
constexpr size_t kNodeNumbers = 36;
constexpr size_t kKernBases = 168;
constexpr size_t kGpuBases = 1192;
constexpr size_t kKernTables = 2216;
constexpr size_t kGpuTables = 3240;
// The field at `offset`; the record's fields need not be aligned.
template <typename T>
T Field(const std::vector<uint8_t>& record, size_t offset) {
  T v;
  std::memcpy(&v, record.data() + offset, sizeof(v));
  return v;
}
}  // namespace pool_record

// The four arrays of the address-offset table, each indexed by NUMA number.
namespace addr_offset {
constexpr int kKernDevice = 0;
constexpr int kKernHost = 128;
constexpr int kGpuDevice = 256;
constexpr int kGpuHost = 384;
constexpr int kEntries = 512;
}  // namespace addr_offset

// The BAR1 parts a region holds, by flag, and their 64 KiB units.
uint32_t bar1_region_units(uint32_t flags);
// The parts placed in BAR1 for the processor of `brand` (CPUID brand text).
uint32_t bar1_flags_for_processor(const std::string& brand);
constexpr uint32_t kMaxBar1Units = 3424;

// What the device tables take of BAR1: base words, page list, the two PRP
// areas and the counter pages.
struct Bar1Values {
  uint64_t paddr_base = 0;
  uint64_t gaddr_base = 0;
  uint64_t page_count = 0;
  const uint64_t* page_list = nullptr;
  uint64_t gaddr_pdprp = 0;
  uint64_t gaddr_pdp2p = 0;
  const uint64_t* counter_pages = nullptr;  // three addresses, or null
};

class DMASpace {
 public:
  ~DMASpace();
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  BufferEntry get_ipc_page() const { return entries_[prealloc::kIpcPage]; }
  BufferEntry get_pd_sq(int pd_qp_id, int queue, bool kernel_memory) const;
  BufferEntry get_pd_cq(int pd_qp_id, int queue, bool kernel_memory) const;
  BufferEntry get_vq_sq(int controller, int queue) const;
  BufferEntry get_vq_cq(int controller, int queue) const;
  BufferEntry get_pd_doorbell(int pd_qp_id) const;
  BufferEntry get_vctrl_doorbell(int controller) const;
  // Writes the GPU clock into the first counter page's clock word; nothing
  // without counter pages.
  void refresh_clock_word(bool force);
  bool has_counter_pages() const { return false; }

  const std::vector<uint8_t>& pool_record() const { return pool_; }
  const std::array<int64_t, addr_offset::kEntries>& offset_table() const { return offsets_; }
  Bar1Values bar1_values() const { return {}; }

 private:
  friend std::shared_ptr<DMASpace> create_dma_space(KernelChannel channel,
                                                    std::shared_ptr<GPUDevice> gpu);
  DMASpace(KernelChannel channel, std::shared_ptr<GPUDevice> gpu);
  BufferEntry Entry(size_t index) const;
  void UnmapPools();
  void UnmapEntries();

  KernelChannel channel_;
  std::shared_ptr<GPUDevice> gpu_;
  std::vector<BufferEntry> entries_;
  std::vector<uint8_t> pool_;
  std::array<int64_t, addr_offset::kEntries> offsets_;
};

// Maps the shared memory the driver describes; null after an error line,
// with nothing left mapped.
std::shared_ptr<DMASpace> create_dma_space(KernelChannel channel, std::shared_ptr<GPUDevice> gpu);

}  // namespace tolva

#endif  // TOLVA_ENGINE_GPU_DMA_SPACE_H_
