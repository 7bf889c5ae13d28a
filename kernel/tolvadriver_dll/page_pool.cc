// The page pools of the NUMA nodes: a ring of slots holding the system
// addresses of the free pages of a node's kernel pool. A taker reserves its
// pages in the in-use count before it touches a slot and a giver releases
// them only after it has stored them, so the ring always holds the pages the
// reservations admit.

#include "kernel/tolvadriver_dll/library_state.h"

namespace tolvadrv {
namespace {

PagePool* PoolOf(int32_t node) {
  if (node < 0 || node >= kMaxNumaNodes) return nullptr;
  return g_page_res.page_pools[node];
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

// Adds `count` to the in-use count unless that would pass `limit`.
bool Reserve(PagePool* pool, uint32_t count, uint64_t limit) {
  LONG previous = InterlockedExchangeAdd(&pool->in_use, static_cast<LONG>(count));
  if (previous < 0 || static_cast<uint64_t>(previous) + count > limit) {
    InterlockedExchangeAdd(&pool->in_use, -static_cast<LONG>(count));
    return false;
  }
  return true;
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

uint32_t Next(uint32_t pos, uint32_t slot_count) { return pos + 1 == slot_count ? 0 : pos + 1; }

NTSTATUS CheckTaker(PagePool* pool, uint32_t count, const uint64_t* pages) {
  if (count == 0 || !pool || !pages) return STATUS_INVALID_PARAMETER;
  if (!pool->ready) return STATUS_DEVICE_NOT_READY;
  return STATUS_SUCCESS;
}

}  // namespace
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
    for (; taken < count; pos = Next(pos, pool->slot_count)) {
      LONG64 page = InterlockedExchange64(&pool->slots[pos].page, 0);
      if (page == 0) break;  // its giver has reserved the slot but not stored yet
      pages[taken++] = static_cast<uint64_t>(page);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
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
    InterlockedExchange64(&pool->slots[pos].page, static_cast<LONG64>(pages[i]));
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  InterlockedExchangeAdd(&pool->in_use, -static_cast<LONG>(count));
}

TOLVA_API NTSTATUS tolva_alloc_pages(int32_t node, uint32_t count, uint64_t* pages) {
  PagePool* pool = PoolOf(node);
  if (NTSTATUS s = CheckTaker(pool, count, pages); !NT_SUCCESS(s)) return s;
  // This pair never hands out the last free page.
  if (!Reserve(pool, count, uint64_t{pool->capacity} - 1)) return STATUS_INSUFFICIENT_NVRAM_RESOURCES;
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
      if (InterlockedCompareExchange64(&pool->slots[pos].page, static_cast<LONG64>(pages[i]), 0) == 0) break;
    }
    pages[i] = 0;
    pos = Next(pos, pool->slot_count);
  }
  InterlockedExchangeAdd(&pool->in_use, -static_cast<LONG>(count));
}
