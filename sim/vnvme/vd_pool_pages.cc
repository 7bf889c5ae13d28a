#include "sim/vnvme/vd_pool_pages.h"

#include <algorithm>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace vnvme {
namespace {

// The NUMA node whose kernel pool gives the commands' pages.
int32_t PoolNode() {
  static const int32_t node = [] {
    static DmaPoolDescription pools;
    if (!NT_SUCCESS(tolva_get_dma_pool(&pools)) || pools.node_count == 0) return 0;
    return static_cast<int32_t>(pools.node_ids[0]);
  }();
  return node;
}

// The physical address of each page of the pool, from the table the library
// keeps of them next to the pool: one look-up in the table, not one under
// the memory manager's locks per page.
class PhysicalTable {
 public:
  explicit PhysicalTable(int32_t node) {
    DmaPoolDescription pools;
    if (!NT_SUCCESS(tolva_get_dma_pool(&pools)) || node < 0 || node >= kMaxNumaNodes) return;
    first_ = pools.kern_pool_kaddr[node];
    pages_ = pools.kern_pool_pages;
    table_ = reinterpret_cast<const uint64_t*>(pools.kern_pool_paddr_table[node]);
  }
  uint64_t Of(uint64_t address) const {
    uint64_t page = (address - first_) / PAGE_SIZE;
    if (table_ && address >= first_ && page < pages_) return table_[page];
    return static_cast<uint64_t>(MmGetPhysicalAddress(reinterpret_cast<PVOID>(address)).QuadPart);
  }

 private:
  uint64_t first_ = 0;
  uint64_t pages_ = 0;
  const uint64_t* table_ = nullptr;
};

}  // namespace

bool TakeFromPool(uint32_t count, PoolPage* pages) {
  if (count == 0) return true;
  const int32_t node = PoolNode();
  std::vector<uint64_t> addresses(count);
  if (!NT_SUCCESS(tolva_alloc_pages(node, count, addresses.data()))) return false;
  PhysicalTable physical(node);
  for (uint32_t i = 0; i < count; ++i) pages[i] = {addresses[i], physical.Of(addresses[i])};
  return true;
}

void GiveToPool(uint32_t count, const PoolPage* pages) {
  if (count == 0) return;
  std::vector<uint64_t> addresses(count);
  for (uint32_t i = 0; i < count; ++i) addresses[i] = pages[i].address;
  tolva_free_pages(PoolNode(), count, addresses.data());
}

uint32_t KeptPages::Take(uint32_t count, PoolPage* pages) {
  auto n = static_cast<uint32_t>(std::min<size_t>(count, pages_.size()));
  std::copy(pages_.end() - n, pages_.end(), pages);
  pages_.resize(pages_.size() - n);
  return n;
}

void KeptPages::Give(uint32_t count, const PoolPage* pages) {
  uint32_t kept = std::min(count, kKeptPagesPerQueue - static_cast<uint32_t>(pages_.size()));
  if (pages_.capacity() == 0) pages_.reserve(kKeptPagesPerQueue);
  pages_.insert(pages_.end(), pages, pages + kept);
  GiveToPool(count - kept, pages + kept);
}

void KeptPages::Drop() {
  GiveToPool(static_cast<uint32_t>(pages_.size()), pages_.data());
  pages_.clear();
}

}  // namespace vnvme
