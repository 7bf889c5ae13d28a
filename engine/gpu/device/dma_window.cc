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

// The scattered pools' pages as runs of consecutive physical pages, sorted
// by physical address, so that a translation is a binary search. A pool
// with more runs than fit keeps none and is searched page by page.
struct Run {
  uint64_t physical;  // of the run's first page
  uint32_t page;      // index of the run's first page in the pool
  uint32_t pages;
};
constexpr uint32_t kMaxRuns = 16384;
struct RunIndex {
  uint32_t first[kMaxWindows];
  uint32_t count[kMaxWindows];  // 0: no index
  uint32_t used;
  uint32_t reserved;
  Run runs[kMaxRuns];
};
static_assert(sizeof(RunIndex) == 136 + 16 * kMaxRuns, "the size gpu_queue registers");

template <typename T>
T Field(const uint8_t* record, int at) {
  T value;
  std::memcpy(&value, record + at, sizeof(T));
  return value;
}

Windows* All() {
  return Var<Windows>("dma_windows");
}

RunIndex* Runs() {
  return Var<RunIndex>("dma_runs");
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

// Shell sort of the window's runs by physical address.
void SortRuns(Run* runs, uint32_t count) {
  for (uint32_t gap = count / 2; gap > 0; gap /= 2)
    for (uint32_t i = gap; i < count; ++i) {
      Run r = runs[i];
      uint32_t j = i;
      for (; j >= gap && runs[j - gap].physical > r.physical; j -= gap) runs[j] = runs[j - gap];
      runs[j] = r;
    }
}

void IndexRuns(RunIndex* index, uint32_t window, const Window& w) {
  index->count[window] = 0;
  if (w.contiguous) return;
  const uint64_t* t = Table(w);
  uint32_t first = index->used, count = 0;
  for (uint32_t p = 0; p < w.pages; ++p) {
    if (count > 0) {
      Run& last = index->runs[first + count - 1];
      if (t[p] == last.physical + uint64_t{last.pages} * kPageBytes) {
        ++last.pages;
        continue;
      }
    }
    if (first + count == kMaxRuns) return;  // too scattered: no index
    index->runs[first + count++] = Run{t[p], p, 1};
  }
  SortRuns(index->runs + first, count);
  index->first[window] = first;
  index->count[window] = count;
  index->used = first + count;
}

// The page of the window that has `page_physical`, or -1.
int64_t FindPage(const RunIndex* index, uint32_t window, const Window& w, uint64_t page_physical) {
  uint32_t count = index->count[window];
  if (count == 0) {
    const uint64_t* t = Table(w);
    for (uint32_t p = 0; p < w.pages; ++p)
      if (t[p] == page_physical) return p;
    return -1;
  }
  const Run* runs = index->runs + index->first[window];
  uint32_t lo = 0, hi = count;  // the first run past page_physical is in [lo, hi]
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (runs[mid].physical <= page_physical)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return -1;
  const Run& r = runs[lo - 1];
  uint64_t at = (page_physical - r.physical) / kPageBytes;
  return at < r.pages ? int64_t{r.page} + static_cast<int64_t>(at) : -1;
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
  RunIndex* index = Runs();
  index->used = 0;
  for (uint32_t i = 0; i < all->count; ++i) IndexRuns(index, i, all->window[i]);
}

uint8_t* PoolView(uint64_t physical, uint64_t bytes) {
  const Windows* all = All();
  const RunIndex* index = Runs();
  uint64_t offset = physical % kPageBytes;
  for (uint32_t i = 0; i < all->count && i < kMaxWindows; ++i) {
    const Window& w = all->window[i];
    if (w.contiguous) {
      uint64_t end = w.first_physical + uint64_t{w.pages} * kPageBytes;
      if (physical < w.first_physical || physical >= end || bytes > end - physical) continue;
      return View(w, 0, physical - w.first_physical, bytes);
    }
    if (offset + bytes > kPageBytes) continue;
    int64_t p = FindPage(index, i, w, physical - offset);
    if (p >= 0) return View(w, static_cast<uint64_t>(p), offset, bytes);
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
