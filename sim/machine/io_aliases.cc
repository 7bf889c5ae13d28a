#include "sim/machine/io_aliases.h"

#include <array>
#include <atomic>
#include <mutex>

namespace sim {
namespace {

// A view as three words that a reader must see together: the version is odd
// while a writer rewrites them, and moves on with each rewrite, so that a
// reader that found the view holding its address can tell whether the
// original it read belongs to that view.
struct AliasSlot {
  std::atomic<uint32_t> version{0};
  std::atomic<uintptr_t> begin{0}, end{0};  // end 0: free
  std::atomic<uintptr_t> original{0};
};

// A few views per device: the engine maps each drive's doorbell page once.
constexpr size_t kMostAliases = 1024;
std::array<AliasSlot, kMostAliases> g_alias_slots;
// Slots below this may be in use: look-ups go no further, and with no view
// recorded cost one load.
std::atomic<size_t> g_aliases_used{0};
std::mutex g_alias_mu;  // writers
std::atomic<uint64_t> g_alias_generation{0};

void WriteAliasSlot(AliasSlot& slot, uintptr_t begin, uintptr_t end, uintptr_t original) {
  uint32_t version = slot.version.load(std::memory_order_relaxed);
  slot.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.begin.store(begin, std::memory_order_relaxed);
  slot.end.store(end, std::memory_order_relaxed);
  slot.original.store(original, std::memory_order_relaxed);
  slot.version.store(version + 2, std::memory_order_release);
  g_alias_generation.fetch_add(1, std::memory_order_release);
}

// Forgets the views that `doomed` picks. Under g_alias_mu.
template <typename Pick>
void RemoveAliasesWhere(Pick doomed) {
  size_t used = g_aliases_used.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i) {
    AliasSlot& slot = g_alias_slots[i];
    if (slot.end.load(std::memory_order_relaxed) != 0 && doomed(slot))
      WriteAliasSlot(slot, 0, 0, 0);
  }
  while (used > 0 && g_alias_slots[used - 1].end.load(std::memory_order_relaxed) == 0) --used;
  g_aliases_used.store(used, std::memory_order_release);
}

bool Overlaps(uintptr_t begin, uintptr_t end, const void* start, uint64_t bytes) {
  auto s = reinterpret_cast<uintptr_t>(start);
  return begin < s + bytes && s < end;
}

}  // namespace

bool AddIoAlias(const void* view, uint64_t bytes, const void* original) {
  if (bytes == 0) return false;
  auto begin = reinterpret_cast<uintptr_t>(view);
  std::lock_guard<std::mutex> lock(g_alias_mu);
  for (size_t i = 0; i < kMostAliases; ++i) {
    AliasSlot& slot = g_alias_slots[i];
    if (slot.end.load(std::memory_order_relaxed) != 0) continue;
    WriteAliasSlot(slot, begin, begin + bytes, reinterpret_cast<uintptr_t>(original));
    if (g_aliases_used.load(std::memory_order_relaxed) < i + 1)
      g_aliases_used.store(i + 1, std::memory_order_release);
    return true;
  }
  return false;
}

void RemoveIoAliasesIn(const void* start, uint64_t bytes) {
  // Most ranges unmapped hold no view, and no view of them can be recorded
  // meanwhile (they are still mapped): those need no lock.
  bool any = false;
  size_t used = g_aliases_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used && !any; ++i) {
    const AliasSlot& slot = g_alias_slots[i];
    any = Overlaps(slot.begin.load(std::memory_order_relaxed),
                   slot.end.load(std::memory_order_relaxed), start, bytes);
  }
  if (!any) return;
  std::lock_guard<std::mutex> lock(g_alias_mu);
  RemoveAliasesWhere([&](const AliasSlot& slot) {
    return Overlaps(slot.begin.load(std::memory_order_relaxed),
                    slot.end.load(std::memory_order_relaxed), start, bytes);
  });
}

void RemoveIoAliasesOf(const void* original, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(g_alias_mu);
  RemoveAliasesWhere([&](const AliasSlot& slot) {
    uintptr_t o = slot.original.load(std::memory_order_relaxed);
    uintptr_t length =
        slot.end.load(std::memory_order_relaxed) - slot.begin.load(std::memory_order_relaxed);
    return Overlaps(o, o + length, original, bytes);
  });
}

const volatile void* ResolveIoAlias(const volatile void* address) {
  auto at = reinterpret_cast<uintptr_t>(address);
  size_t used = g_aliases_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    AliasSlot& slot = g_alias_slots[i];
    uint32_t version = slot.version.load(std::memory_order_acquire);
    uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
    uintptr_t end = slot.end.load(std::memory_order_relaxed);
    if (at < begin || at >= end) continue;
    uintptr_t original = slot.original.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((version & 1) || slot.version.load(std::memory_order_relaxed) != version) {
      --i;  // rewritten meanwhile: read it again
      continue;
    }
    return reinterpret_cast<const volatile void*>(original + (at - begin));
  }
  return nullptr;
}

size_t IoAliasCount() {
  std::lock_guard<std::mutex> lock(g_alias_mu);
  size_t count = 0;
  size_t used = g_aliases_used.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i)
    count += g_alias_slots[i].end.load(std::memory_order_relaxed) != 0;
  return count;
}

uint64_t IoAliasGeneration() {
  return g_alias_generation.load(std::memory_order_acquire);
}

}  // namespace sim
