// The DMA memory that device code may touch: the kernel and GPU page pools
// of every NUMA node, as the host's tables describe them. A pool is one
// range of kernel (and device) addresses whose pages have the physical
// addresses of its page table. Host data buffers arrive as physical
// addresses; they are translated here, and anything outside the pools is
// refused.

#ifndef TOLVA_ENGINE_GPU_DEVICE_DMA_WINDOW_H_
#define TOLVA_ENGINE_GPU_DEVICE_DMA_WINDOW_H_

#include <cstdint>

namespace tolva::device {

constexpr uint64_t kPageBytes = 4096;

// Reads the pool record, the offset table and the page tables once the host
// has uploaded them (the set-up kernel after the upload).
void PrepareDmaWindows();

// Device view of [physical, + bytes) when the range lies within one pool
// (and within one page where the pool's pages are scattered), else null.
uint8_t* PoolView(uint64_t physical, uint64_t bytes);

// `pages` pages of the first GPU pool from page `first`: their device view
// (consecutive) and the physical address of each page; false when the pool
// is smaller.
struct PoolPages {
  uint8_t* view = nullptr;
  const uint64_t* physical = nullptr;  // one entry per page
};
bool GpuPoolPages(uint64_t first, uint64_t pages, PoolPages* out);

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_DMA_WINDOW_H_
