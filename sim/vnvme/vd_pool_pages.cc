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

uint64_t Physical(uint64_t system_address) {
  return static_cast<uint64_t>(
      MmGetPhysicalAddress(reinterpret_cast<PVOID>(system_address)).QuadPart);
}

}  // namespace

bool TakeFromPool(uint32_t count, PoolPage* pages) {
  if (count == 0) return true;
  std::vector<uint64_t> addresses(count);
  if (!NT_SUCCESS(tolva_alloc_pages(PoolNode(), count, addresses.data()))) return false;
  for (uint32_t i = 0; i < count; ++i) pages[i] = {addresses[i], Physical(addresses[i])};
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
  auto room = static_cast<uint32_t>(kKeptPagesPerQueue -
                                    std::min<size_t>(pages_.size(), kKeptPagesPerQueue));
  uint32_t kept = std::min(count, room);
  if (pages_.capacity() == 0) pages_.reserve(kKeptPagesPerQueue);
  pages_.insert(pages_.end(), pages, pages + kept);
  GiveToPool(count - kept, pages + kept);
}

void KeptPages::Drop() {
  GiveToPool(static_cast<uint32_t>(pages_.size()), pages_.data());
  pages_.clear();
}

}  // namespace vnvme
