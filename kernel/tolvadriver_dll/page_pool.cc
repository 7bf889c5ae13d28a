// The page pools of the NUMA nodes: a ring of slots holding the system
// addresses of the free pages of a node's kernel pool. Takers add their pages
// to the in-use count before touching any slot, and givers subtract theirs
// only once they are stored, so the reservations never admit more pages than
// the ring holds.
//
// The cursors say where a taker or giver starts. Concurrent callers do not
// finish in the order of their cursors, so a taker passes over empty slots
// and a giver over full ones (never more slots than the capacity, in a ring
// twice that size): no giver stores over a page, and no taker waits on
// one slot for a page that went to another.

#include "kernel/tolvadriver_dll/page_pool.h"

#include "kernel/tolvadriver_dll/library_entry.h"

namespace tolvadrv {
namespace {

// Each counter and each slot has a cache line of its own, so processors that
// take and give pages do not contend for one line.
struct alignas(64) PagePoolSlot {
  volatile LONG64 page;  // system address of a free page, or 0
  uint8_t pad[56];
};
struct PagePool {
  alignas(64) volatile LONG alloc_cursor;
  alignas(64) volatile LONG release_cursor;
  alignas(64) volatile LONG in_use;
  alignas(64) KSPIN_LOCK lock;
  uint32_t capacity;
  uint32_t slot_count;
  volatile UCHAR ready;
  PagePoolSlot* slots;
};
static_assert(sizeof(PagePool) <= PAGE_SIZE);

PagePool* g_pools[kMaxNumaNodes];

PagePool* PoolOf(int32_t node) {
  if (node < 0 || node >= kMaxNumaNodes) return nullptr;
  return g_pools[node];
}

PHYSICAL_ADDRESS Phys(LONGLONG v) {
  PHYSICAL_ADDRESS p;
  p.QuadPart = v;
  return p;
}

// Contiguous memory on `node`, or on any node when it has none.
PVOID AllocOnNode(SIZE_T bytes, int node) {
  PVOID p = MmAllocateContiguousNodeMemory(bytes, Phys(0), Phys(-1), Phys(0), PAGE_READWRITE,
                                           static_cast<ULONG>(node));
  if (!p)
    p = MmAllocateContiguousNodeMemory(bytes, Phys(0), Phys(-1), Phys(0), PAGE_READWRITE,
                                       MM_ANY_NODE_OK);
  return p;
}

// A full pool of `capacity` pages from `first_page` on: slots 0 to
// capacity - 1 hold the pages, the release cursor stands at the first empty
// slot.
bool CreatePagePool(int node, uint32_t capacity, uint64_t first_page) {
  auto* pool = static_cast<PagePool*>(AllocOnNode(PAGE_SIZE, node));
  if (!pool) {
    Log("Failed to alloc TolvaPageRes.page_pools[%d]\n", node);
    return false;
  }
  RtlZeroMemory(pool, PAGE_SIZE);
  g_pools[node] = pool;
  pool->ready = 0;
  pool->capacity = capacity;
  pool->slot_count = capacity * 2;
  pool->alloc_cursor = 0;
  pool->release_cursor = static_cast<LONG>(capacity);
  pool->in_use = 0;
  KeInitializeSpinLock(&pool->lock);
  SIZE_T slot_bytes = SIZE_T{pool->slot_count} * sizeof(PagePoolSlot);
  pool->slots = static_cast<PagePoolSlot*>(AllocOnNode(slot_bytes, node));
  if (!pool->slots) {
    Log("Failed to alloc page pool slots\n");
    return false;
  }
  RtlZeroMemory(pool->slots, slot_bytes);
  for (uint32_t i = 0; i < capacity; ++i)
    pool->slots[i].page = static_cast<LONG64>(first_page + uint64_t{i} * PAGE_SIZE);
  pool->ready = 1;
  return true;
}

// Moves a cursor on by `count` slots and returns the first position. The
// cursor stays below the slot count, so positions advance by exactly one
// slot per page whatever the slot count.
uint32_t Advance(volatile LONG* cursor, uint32_t count, uint32_t slot_count) {
  LONG old = *cursor;
  for (;;) {
    LONG next = static_cast<LONG>((static_cast<uint32_t>(old) + count) % slot_count);
    LONG seen = InterlockedCompareExchange(cursor, next, old);
    if (seen == old) return static_cast<uint32_t>(old) % slot_count;
    old = seen;
  }
}

// Adds `count` to the in-use count unless that would pass `limit`. A
// request that is refused never shows in the count, not even for a moment:
// a concurrent taker that fits must not be refused because of it.
bool Reserve(PagePool* pool, uint32_t count, uint64_t limit) {
  LONG current = pool->in_use;
  for (;;) {
    if (current < 0 || static_cast<uint64_t>(current) + count > limit) return false;
    LONG seen =
        InterlockedCompareExchange(&pool->in_use, current + static_cast<LONG>(count), current);
    if (seen == current) return true;
    current = seen;
  }
}

// A giver may return at most what is handed out; more would overrun the ring.
bool CanGiveBack(PagePool* pool, uint32_t count) {
  LONG in_use = pool->in_use;
  if (in_use < 0 || count > static_cast<uint32_t>(in_use)) {
    Log("Refused to give back %u pages, %d in use\n", count, static_cast<int>(in_use));
    return false;
  }
  return true;
}

uint32_t Next(uint32_t pos, uint32_t slot_count) {
  return pos + 1 == slot_count ? 0 : pos + 1;
}

NTSTATUS CheckTaker(PagePool* pool, uint32_t count, const uint64_t* pages) {
  if (count == 0 || !pool || !pages) return STATUS_INVALID_PARAMETER;
  if (!pool->ready) return STATUS_DEVICE_NOT_READY;
  return STATUS_SUCCESS;
}

}  // namespace

bool CreatePagePools(const DmaPoolDescription& pools) {
  for (uint32_t i = 0; i < pools.node_count && i < kMaxNumaNodes; ++i) {
    int node = pools.node_ids[i];
    if (!CreatePagePool(node, pools.pool_capacity, pools.kern_pool_kaddr[node])) return false;
  }
  return true;
}

void FreePagePools() {
  for (PagePool*& pool : g_pools) {
    if (!pool) continue;
    pool->ready = 0;
    pool->alloc_cursor = 0;
    pool->release_cursor = 0;
    pool->in_use = 0;
    if (pool->slots) MmFreeContiguousMemory(pool->slots);
    MmFreeContiguousMemory(pool);
    pool = nullptr;
  }
}

}  // namespace tolvadrv

using namespace tolvadrv;

TOLVA_API NTSTATUS AcquireSharedDmaPoolPage(int32_t node, uint32_t count, uint64_t* pages) {
  PagePool* pool = PoolOf(node);
  if (NTSTATUS s = CheckTaker(pool, count, pages); !NT_SUCCESS(s)) return s;
  if (!Reserve(pool, count, pool->capacity)) return STATUS_INSUFFICIENT_NVRAM_RESOURCES;
  uint32_t pos = Advance(&pool->alloc_cursor, count, pool->slot_count);
  uint32_t taken = 0;
  while (taken < count) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&pool->lock, &handle);
    for (uint32_t seen = 0; taken < count && seen < pool->slot_count;
         ++seen, pos = Next(pos, pool->slot_count)) {
      LONG64 page = InterlockedExchange64(&pool->slots[pos].page, 0);
      if (page != 0) pages[taken++] = static_cast<uint64_t>(page);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    // A whole ring without enough: a giver has reserved its slots but not
    // stored yet, and needs the lock to do so.
    if (taken < count) KeYieldProcessor();
  }
  return STATUS_SUCCESS;
}

TOLVA_API void ReleaseSharedDmaPoolPage(int32_t node, uint32_t count, uint64_t* pages) {
  PagePool* pool = PoolOf(node);
  if (count == 0 || !pool || !pages || !pool->ready || !CanGiveBack(pool, count)) return;
  uint32_t pos = Advance(&pool->release_cursor, count, pool->slot_count);
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&pool->lock, &handle);
  for (uint32_t i = 0; i < count; ++i, pos = Next(pos, pool->slot_count)) {
    while (InterlockedCompareExchange64(&pool->slots[pos].page, static_cast<LONG64>(pages[i]), 0) !=
           0) {
      pos = Next(pos, pool->slot_count);
    }
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  InterlockedExchangeAdd(&pool->in_use, -static_cast<LONG>(count));
}

TOLVA_API NTSTATUS tolva_alloc_pages(int32_t node, uint32_t count, uint64_t* pages) {
  PagePool* pool = PoolOf(node);
  if (NTSTATUS s = CheckTaker(pool, count, pages); !NT_SUCCESS(s)) return s;
  // This pair never hands out the last free page.
  if (!Reserve(pool, count, uint64_t{pool->capacity} - 1))
    return STATUS_INSUFFICIENT_NVRAM_RESOURCES;
  uint32_t pos = Advance(&pool->alloc_cursor, count, pool->slot_count);
  for (uint32_t taken = 0; taken < count; pos = Next(pos, pool->slot_count)) {
    LONG64 page = InterlockedExchange64(&pool->slots[pos].page, 0);
    if (page != 0) pages[taken++] = static_cast<uint64_t>(page);
  }
  return STATUS_SUCCESS;
}

TOLVA_API void tolva_free_pages(int32_t node, uint32_t count, uint64_t* pages) {
  PagePool* pool = PoolOf(node);
  if (count == 0 || !pool || !pages || !pool->ready || !CanGiveBack(pool, count)) return;
  uint32_t pos = Advance(&pool->release_cursor, count, pool->slot_count);
  for (uint32_t i = 0; i < count; ++i) {
    for (;; pos = Next(pos, pool->slot_count)) {
      if (InterlockedCompareExchange64(&pool->slots[pos].page, static_cast<LONG64>(pages[i]), 0) ==
          0)
        break;
    }
    pages[i] = 0;
    pos = Next(pos, pool->slot_count);
  }
  InterlockedExchangeAdd(&pool->in_use, -static_cast<LONG>(count));
}
