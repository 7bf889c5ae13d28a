/*
 * Keeps the table of address ranges that are mapped, reserved or held by pool blocks, and tells
 * what an address belongs to. Map and Reserve obtain a range of the host process and record it in
 * views_ under its start address; Unmap, MapReserved and their kin find it again by that exact
 * start. Pool blocks are only recorded here, in pool_. PhysOf and IsKernelRange ask PhysicalMemory
 * about its direct view first, then search the tables. One non-recursive mutex, mu_, guards both
 * tables, so a method holding it must not call another that locks it.
 */
#include "sim/wdk/address_space.h"

#include <sys/mman.h>

#include "sim/machine/io_aliases.h"
#include "sim/wdk/physical_memory.h"

namespace sim {
namespace {

uint64_t TotalBytes(const std::vector<AddressSpace::Run>& runs) {
  uint64_t total = 0;
  for (const auto& r : runs) total += r.bytes;
  return total;
}

}  // namespace

AddressSpace& AddressSpace::Instance() {
  static AddressSpace* space = new AddressSpace();
  return *space;
}

// Lays the runs end to end from `at`, so runs of 0x1000 and 0x2000 bytes land at `at` and `at` +
// 0x1000. It stops at the first run that fails and leaves the earlier ones mapped, so the caller
// must clear the whole range.
bool AddressSpace::MapRunsAt(uint8_t* at, const std::vector<Run>& runs) {
  PhysicalMemory& pm = PhysicalMemory::Instance();
  uint64_t done = 0;
  for (const Run& r : runs) {
    if (!pm.MapShared(at + done, r.phys, r.bytes)) return false;
    done += r.bytes;
  }
  return true;
}

// A user view of one run of node memory is the run's place in the node's
// mirror: the engine maps thousands of buffers into itself at start, and a
// host mapping for each would cost more than all else it does with them. A
// view whose place another view already covers (the same buffer mapped twice)
// gets a mapping of its own, since views are told apart by their addresses.
void* AddressSpace::MapInMirror(std::vector<Run>& runs, const void* owner) {
  const Run run = runs.front();
  uint8_t* base = PhysicalMemory::Instance().Mirror(run.phys, run.bytes);
  if (!base) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(base);
  std::lock_guard<std::mutex> lock(mu_);
  auto next = views_.lower_bound(start);
  // Recorded views do not overlap, so checking the neighbour on each side is enough: after a view
  // at 0x1000 of 0x2000 bytes, a start of 0x2000 is refused and 0x3000 is accepted.
  if (next != views_.end() && next->first < start + run.bytes) return nullptr;
  if (next != views_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.bytes > start) return nullptr;
  }
  View view{Kind::kUser, run.bytes, std::move(runs), 0, owner, false};
  view.mirrored = true;
  views_.emplace_hint(next, start, std::move(view));
  return base;
}

void* AddressSpace::Map(std::vector<Run> runs, Kind kind, const void* owner) {
  uint64_t bytes = TotalBytes(runs);
  if (bytes == 0) return nullptr;
  if (kind == Kind::kUser && runs.size() == 1) {
    // The runs stay with the caller when the mirror cannot take the view.
    if (void* base = MapInMirror(runs, owner)) return base;
  }
  void* base = nullptr;
  if (runs.size() == 1) {
    // One run needs no range reserved first: the host places it (most views
    // are of one buffer, and the engine makes thousands at start).
    base = PhysicalMemory::Instance().MapShared(nullptr, runs[0].phys, bytes);
    if (!base) return nullptr;
  } else {
    base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (!MapRunsAt(static_cast<uint8_t*>(base), runs)) {
      RemoveIoAliasesIn(base, bytes);
      munmap(base, bytes);
      return nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  views_[reinterpret_cast<uintptr_t>(base)] = View{kind, bytes, std::move(runs), 0, owner, false};
  return base;
}

bool AddressSpace::Unmap(void* base, Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = views_.find(reinterpret_cast<uintptr_t>(base));
  if (it == views_.end() || it->second.kind != kind) return false;
  if (!it->second.mirrored) {
    // Forgotten first: once unmapped, the range may be mapped again at once.
    RemoveIoAliasesIn(base, it->second.bytes);
    munmap(base, it->second.bytes);
  }
  // The lock is held from munmap to here. Map gets its range before taking the lock, so another
  // thread may already have been given these addresses; it then waits to record them, and this
  // erase cannot remove its entry.
  views_.erase(it);
  return true;
}

void* AddressSpace::Reserve(uint64_t bytes, uint32_t tag) {
  if (bytes == 0) return nullptr;
  // Rounds up to whole pages: were kPage 4096, 5000 bytes would become 8192. The recorded size is
  // the rounded one, which is what MapReserved checks runs against.
  bytes = (bytes + PhysicalMemory::kPage - 1) / PhysicalMemory::kPage * PhysicalMemory::kPage;
  void* base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  views_[reinterpret_cast<uintptr_t>(base)] = View{Kind::kReserved, bytes, {}, tag, nullptr, false};
  return base;
}

bool AddressSpace::FreeReservation(void* base, uint32_t tag) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = views_.find(reinterpret_cast<uintptr_t>(base));
  if (it == views_.end() || it->second.kind != Kind::kReserved || it->second.tag != tag ||
      it->second.reserved_in_use) {
    return false;
  }
  munmap(base, it->second.bytes);
  views_.erase(it);
  return true;
}

bool AddressSpace::MapReserved(void* base, uint32_t tag, const std::vector<Run>& runs) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = views_.find(reinterpret_cast<uintptr_t>(base));
  if (it == views_.end() || it->second.kind != Kind::kReserved || it->second.tag != tag ||
      it->second.reserved_in_use || TotalBytes(runs) > it->second.bytes) {
    return false;
  }
  if (!MapRunsAt(static_cast<uint8_t*>(base), runs)) {
    RemoveIoAliasesIn(base, it->second.bytes);
    // Some runs may have been mapped before the failure. Mapping over the range with MAP_FIXED
    // removes them yet keeps the addresses claimed, where munmap would let another mmap take them.
    mmap(base, it->second.bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
         -1, 0);
    return false;
  }
  // The runs may be shorter than the reservation; PhysOf finds no run for the rest and gives 0.
  it->second.runs = runs;
  it->second.reserved_in_use = true;
  return true;
}

bool AddressSpace::UnmapReserved(void* base, uint32_t tag) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = views_.find(reinterpret_cast<uintptr_t>(base));
  if (it == views_.end() || it->second.kind != Kind::kReserved || it->second.tag != tag ||
      !it->second.reserved_in_use) {
    return false;
  }
  RemoveIoAliasesIn(base, it->second.bytes);
  mmap(base, it->second.bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
       -1, 0);
  it->second.runs.clear();
  it->second.reserved_in_use = false;
  return true;
}

void AddressSpace::AddPool(const void* p, const PoolBlock& block) {
  std::lock_guard<std::mutex> lock(mu_);
  pool_[reinterpret_cast<uintptr_t>(p)] = block;
}

AddressSpace::PoolRemoval AddressSpace::RemovePool(const void* p, std::optional<uint32_t> tag,
                                                   PoolBlock* removed) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pool_.find(reinterpret_cast<uintptr_t>(p));
  if (it == pool_.end()) return PoolRemoval::kNoBlock;
  *removed = it->second;
  // Without a tag any block is removed. A given tag of 0 is compared like any other value here,
  // while CountPool takes 0 to mean every block.
  if (tag && it->second.tag != *tag) return PoolRemoval::kOtherTag;
  pool_.erase(it);
  return PoolRemoval::kRemoved;
}

size_t AddressSpace::CountPool(uint32_t tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [p, block] : pool_) n += (tag == 0 || block.tag == tag);
  return n;
}

// The caller must hold mu_ and keep it while using the result, since a change to the B-tree can
// move its entries.
const AddressSpace::View* AddressSpace::Find(uintptr_t va, uintptr_t* base) const {
  auto it = views_.upper_bound(va);
  if (it == views_.begin()) return nullptr;
  --it;
  if (va >= it->first + it->second.bytes) return nullptr;
  *base = it->first;
  return &it->second;
}

uint64_t AddressSpace::PhysOf(const void* va) const {
  if (uint64_t phys = PhysicalMemory::Instance().PhysOfDirect(va)) return phys;
  std::lock_guard<std::mutex> lock(mu_);
  uintptr_t base;
  const View* v = Find(reinterpret_cast<uintptr_t>(va), &base);
  if (!v) return 0;
  uint64_t off = reinterpret_cast<uintptr_t>(va) - base;
  // Views are laid out run by run, so the offset is reduced by each run passed: at 0x1800 into
  // runs of 0x1000 and 0x2000 bytes it becomes 0x800 in the second.
  for (const Run& r : v->runs) {
    if (off < r.bytes) return r.phys + off;
    off -= r.bytes;
  }
  return 0;
}

bool AddressSpace::IsKernelRange(const void* va, uint64_t len) const {
  if (len == 0) len = 1;
  if (PhysicalMemory::Instance().InDirectView(va, len)) return true;
  uintptr_t start = reinterpret_cast<uintptr_t>(va);
  uintptr_t end = start + len;
  std::lock_guard<std::mutex> lock(mu_);
  auto overlaps = [&](const auto& table, auto size_of, auto is_kernel) {
    auto it = table.lower_bound(end);
    while (it != table.begin()) {
      --it;
      if (it->first + size_of(it->second) <= start) {
        // Views do not overlap each other, so earlier ones end even sooner;
        // pool blocks may be small, so keep looking only among views.
        return false;
      }
      if (is_kernel(it->second)) return true;
    }
    return false;
  };
  bool in_view = overlaps(
      views_, [](const View& v) { return v.bytes; },
      [](const View& v) { return v.kind != Kind::kUser; });
  if (in_view) return true;
  // Two blocks decide it: the last that starts at or below `start`, if it reaches past it, and the
  // next one, if it starts before `end`.
  auto it = pool_.upper_bound(start);
  if (it != pool_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.bytes > start) return true;
  }
  return it != pool_.end() && it->first < end;
}

bool AddressSpace::IsUserRange(const void* va, uint64_t len) const {
  uintptr_t start = reinterpret_cast<uintptr_t>(va);
  // The wrap is tested before the limit, as a wrapped end would look small. A range may end
  // exactly at the limit. Length 0 fails here, though IsKernelRange counts it as one byte.
  if (start == 0 || len == 0 || start + len < start || start + len > kUserProbeLimit) return false;
  return !IsKernelRange(va, len);
}

size_t AddressSpace::CountViews(Kind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [base, v] : views_) n += (v.kind == kind);
  return n;
}

size_t AddressSpace::CountUserViews(const void* owner) const {
  return UserViewsOf(owner).size();
}

// Returns a copy of the addresses, so the caller can Unmap each one after the lock is released.
std::vector<void*> AddressSpace::UserViewsOf(const void* owner) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<void*> out;
  for (const auto& [base, v] : views_) {
    if (v.kind == Kind::kUser && v.owner == owner) out.push_back(reinterpret_cast<void*>(base));
  }
  return out;
}

}  // namespace sim
