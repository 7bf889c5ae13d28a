#include "engine/gpu/device/dma_window.h"

#include <cstring>

#include "engine/gpu/device/device_module.h"

namespace tolva::device {
namespace {

// Fields of the pool record (dma_pool) and the offset table (addr_offs).
constexpr int kNodeCountAt = 0;
constexpr int kKernPagesAt = 4;
constexpr int kGpuPagesAt = 8;
constexpr int kNodeIdsAt = 36;
constexpr int kKernBaseAt = 168;
constexpr int kGpuBaseAt = 1192;
constexpr int kMaxNodes = 128;
constexpr int kKernDeviceOffsets = 0;
constexpr int kGpuDeviceOffsets = 256;

struct Window {
  uint64_t device_base;     // device address of page 0
  uint64_t table;           // device address of the page table
  uint64_t first_physical;  // physical address of page 0
  uint32_t pages;
  uint32_t contiguous;  // page i at first_physical + i pages
};
constexpr int kMaxWindows = 16;
struct Windows {
  uint32_t count;
  uint32_t first_gpu;  // index of the first GPU pool, kMaxWindows when none
  Window window[kMaxWindows];
};

template <typename T>
T Field(const uint8_t* record, int at) {
  T value;
  std::memcpy(&value, record + at, sizeof(T));
  return value;
}

Windows* All() {
  return Var<Windows>("dma_windows");
}

const uint64_t* Table(const Window& w) {
  return static_cast<const uint64_t*>(sim::cuda::DeviceView(w.table, uint64_t{w.pages} * 8));
}

void Add(Windows* all, uint64_t base, int64_t offset, uint64_t table, uint32_t pages) {
  if (all->count == kMaxWindows || pages == 0 || offset == -1 || table == 0) return;
  Window& w = all->window[all->count++];
  w.device_base = base + static_cast<uint64_t>(offset);
  w.table = table;
  w.pages = pages;
  const uint64_t* t = Table(w);
  w.first_physical = t[0];
  w.contiguous = 1;
  for (uint32_t i = 1; i < pages && w.contiguous; ++i)
    w.contiguous = t[i] == w.first_physical + i * kPageBytes;
}

uint8_t* View(const Window& w, uint64_t page, uint64_t offset, uint64_t bytes) {
  return static_cast<uint8_t*>(
      sim::cuda::DeviceView(w.device_base + page * kPageBytes + offset, bytes));
}

}  // namespace

void PrepareDmaWindows() {
  Windows* all = All();
  std::memset(all, 0, sizeof(*all));
  all->first_gpu = kMaxWindows;
  const uint8_t* pool = reinterpret_cast<const uint8_t*>(Var<char[4264]>("dma_pool"));
  const int64_t* offsets = reinterpret_cast<const int64_t*>(Var<char[4096]>("addr_offs"));
  const uint64_t* kern_tables = *Var<uint64_t[kMaxNodes]>("kern_paddr_tbls");
  const uint64_t* gpu_tables = *Var<uint64_t[kMaxNodes]>("gpu_paddr_tbls");
  uint32_t nodes = Field<uint32_t>(pool, kNodeCountAt);
  for (uint32_t i = 0; i < nodes && i < kMaxNodes; ++i) {
    int n = pool[kNodeIdsAt + i];
    if (n >= kMaxNodes) continue;
    Add(all, Field<uint64_t>(pool, kKernBaseAt + 8 * n), offsets[kKernDeviceOffsets + n],
        kern_tables[n], Field<uint32_t>(pool, kKernPagesAt));
    uint32_t before = all->count;
    Add(all, Field<uint64_t>(pool, kGpuBaseAt + 8 * n), offsets[kGpuDeviceOffsets + n],
        gpu_tables[n], Field<uint32_t>(pool, kGpuPagesAt));
    if (all->count > before && all->first_gpu == kMaxWindows) all->first_gpu = before;
  }
}

uint8_t* PoolView(uint64_t physical, uint64_t bytes) {
  const Windows* all = All();
  uint64_t offset = physical % kPageBytes;
  for (uint32_t i = 0; i < all->count && i < kMaxWindows; ++i) {
    const Window& w = all->window[i];
    if (w.contiguous) {
      uint64_t end = w.first_physical + uint64_t{w.pages} * kPageBytes;
      if (physical < w.first_physical || physical >= end || bytes > end - physical) continue;
      return View(w, 0, physical - w.first_physical, bytes);
    }
    if (offset + bytes > kPageBytes) continue;
    const uint64_t* t = Table(w);
    for (uint32_t p = 0; p < w.pages; ++p)
      if (t[p] == physical - offset) return View(w, p, offset, bytes);
  }
  return nullptr;
}

bool GpuPoolPages(uint64_t first, uint64_t pages, PoolPages* out) {
  const Windows* all = All();
  if (all->first_gpu >= all->count) return false;
  const Window& w = all->window[all->first_gpu];
  if (first + pages > w.pages) return false;
  out->view = View(w, first, 0, pages * kPageBytes);
  out->physical = Table(w) + first;
  return true;
}

}  // namespace tolva::device
