#include "sim/machine/doorbell_writes.h"

#include <atomic>

#include "sim/machine/futex_word.h"
#include "sim/machine/sleep_watch.h"

namespace sim {
namespace {

// The count and the sleepers are apart: writers touch the sleepers' line
// only to read it.
alignas(64) std::atomic<uint32_t> g_doorbell_writes{0};
alignas(64) std::atomic<uint32_t> g_doorbell_sleepers{0};
alignas(64) std::atomic<uint32_t> g_doorbell_watchers{0};

}  // namespace

uint32_t DoorbellWriteCount() {
  return g_doorbell_writes.load(std::memory_order_acquire);
}

void WatchDoorbellWrites(bool watch) {
  if (watch)
    g_doorbell_watchers.fetch_add(1, std::memory_order_seq_cst);
  else
    g_doorbell_watchers.fetch_sub(1, std::memory_order_seq_cst);
}

void AnnounceDoorbellWrite() {
  // The writer's store before the look at the watchers: a watcher that
  // starts after the look reads the stored value in its first pass.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (g_doorbell_watchers.load(std::memory_order_relaxed) == 0) return;
  // Pairs with the sleeper's: either the sleeper sees the new count before it
  // sleeps, or this sees the sleeper and wakes it.
  g_doorbell_writes.fetch_add(1, std::memory_order_seq_cst);
  if (g_doorbell_sleepers.load(std::memory_order_seq_cst) != 0) WakeWord(&g_doorbell_writes);
}

void WaitForDoorbellWrite(uint32_t seen, std::chrono::nanoseconds timeout) {
  g_doorbell_sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (g_doorbell_writes.load(std::memory_order_seq_cst) == seen)
    WatchedWait(&g_doorbell_writes, seen, FutexScope::kShared, timeout);
  g_doorbell_sleepers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace sim
