// Pool, physical pages, MDLs and mappings of the simulated kernel.

#include <sys/mman.h>

#include <absl/container/btree_map.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/wdk/address_space.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "wdk/wdm.h"

namespace sim {
namespace {

using Run = AddressSpace::Run;
constexpr uint64_t kPage = PAGE_SIZE;
// An MDL allocation comes in physically contiguous chunks kept apart, so that
// nothing can take its pages for one contiguous run: chunks of 1024 pages, or
// for a large allocation at most 32 chunks, so that a view of it needs few
// host mappings.
constexpr uint64_t kMinMdlChunkPages = 1024;
constexpr uint64_t kMaxMdlChunks = 32;

// Blocks from this size on (an MDL's frame array for a large allocation is
// megabytes) are mappings of their own, which read as zero without being
// cleared, made resident at once as non-paged pool is: one call instead of a
// page fault per page. They ask for huge pages, as the kernel's own large
// contiguous blocks do: while the host has some at hand (as when an engine
// starts again soon after the last one ended) a block costs a fraction of
// its small pages; after a long idle the host may have taken that memory
// back, and the first start then pays a little more than on small pages.
constexpr size_t kLargePoolBlock = size_t{2} << 20;

struct PoolState {
  std::mutex mu;
  absl::btree_map<const void*, std::pair<uint64_t, uint64_t>> contiguous;  // va -> phys, bytes
  std::map<const MDL*, std::vector<uint64_t>> host_locks;                  // locked user pages
};
PoolState& Pool() {
  static PoolState* p = new PoolState();
  return *p;
}

// A zeroed mapping of at least `size` bytes; `*mapped` is its length.
void* MapLargeBlock(size_t size, size_t* mapped) {
  size_t bytes = (size + kPage - 1) / kPage * kPage;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  madvise(p, bytes, MADV_POPULATE_WRITE);  // a host without it faults the pages in later
  *mapped = bytes;
  return p;
}

void* PoolAllocate(size_t size, uint32_t tag, bool zero) {
  if (kernel::ShouldFail("ExAllocatePool")) return nullptr;
  if (size == 0) size = 1;
  size_t mapped = 0;
  void* p = size >= kLargePoolBlock ? MapLargeBlock(size, &mapped)
            : zero                  ? calloc(1, size)
                                    : malloc(size);
  if (!p) return nullptr;
  AddressSpace::Instance().AddPool(p, {size, tag, mapped});
  return p;
}

void PoolFree(void* p, uint32_t tag, bool check_tag) {
  if (!p) return;
  using Removal = AddressSpace::PoolRemoval;
  AddressSpace::PoolBlock block;
  std::optional<uint32_t> expected = check_tag ? std::optional<uint32_t>(tag) : std::nullopt;
  Removal removal = AddressSpace::Instance().RemovePool(p, expected, &block);
  if (removal == Removal::kNoBlock)
    KeBugCheckEx(0xC2, 7, 0, reinterpret_cast<ULONG_PTR>(p), 0);  // BAD_POOL_CALLER
  if (removal == Removal::kOtherTag) KeBugCheckEx(0xC2, 0x9B, tag, block.tag, 0);
  if (block.mapped != 0) {
    munmap(p, block.mapped);
  } else {
    free(p);
  }
}

uint64_t PfnCount(PMDL mdl) {
  return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
}

// The MDL's pages as runs of consecutive frames. Whether a run can be aliased
// (node memory or device registers, not a locked user buffer) is for the
// mapping to find out: it looks the run up anyway, and a second look-up here
// would double the cost of each of the thousands of buffers the engine maps
// at start.
std::vector<Run> RunsOf(PMDL mdl) {
  std::vector<Run> runs;
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  uint64_t n = PfnCount(mdl);
  for (uint64_t i = 0; i < n;) {
    uint64_t end = i + 1;
    while (end < n && pfns[end] == pfns[end - 1] + 1) ++end;
    runs.push_back({static_cast<uint64_t>(pfns[i]) * kPage, (end - i) * kPage});
    i = end;
  }
  return runs;
}

bool HasHostLockedPages(PMDL mdl) {
  std::lock_guard<std::mutex> lock(Pool().mu);
  return Pool().host_locks.count(mdl) != 0;
}

}  // namespace

namespace kernel {

size_t LivePoolAllocations(uint32_t tag) {
  size_t n = AddressSpace::Instance().CountPool(tag);
  std::lock_guard<std::mutex> lock(Pool().mu);
  return n + (tag == 0 ? Pool().contiguous.size() : 0);
}

size_t LiveUserMappings() {
  return AddressSpace::Instance().CountViews(AddressSpace::Kind::kUser);
}
size_t LiveSystemMappings() {
  return AddressSpace::Instance().CountViews(AddressSpace::Kind::kSystem);
}
size_t LiveReservations() {
  return AddressSpace::Instance().CountViews(AddressSpace::Kind::kReserved);
}
uint64_t AllocatedPhysicalBytes() {
  return PhysicalMemory::Instance().AllocatedBytes();
}

}  // namespace kernel
}  // namespace sim

using sim::AddressSpace;
using sim::PhysicalMemory;

extern "C" {

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T size, ULONG tag) {
  return sim::PoolAllocate(size, tag, (flags & POOL_FLAG_UNINITIALIZED) == 0);
}

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T size, ULONG tag) {
  return sim::PoolAllocate(size, tag, false);
}

void ExFreePoolWithTag(PVOID p, ULONG tag) {
  sim::PoolFree(p, tag, true);
}
void ExFreePool(PVOID p) {
  sim::PoolFree(p, 0, false);
}

void RtlZeroMemory(void* destination, SIZE_T length) {
  if (!PhysicalMemory::Instance().ZeroDirect(destination, length)) memset(destination, 0, length);
}

PVOID MmAllocateContiguousNodeMemory(SIZE_T size, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS,
                                     PHYSICAL_ADDRESS, ULONG, ULONG preferred_node) {
  if (size == 0 || sim::kernel::ShouldFail("MmAllocateContiguousNodeMemory")) return nullptr;
  PhysicalMemory& pm = PhysicalMemory::Instance();
  uint64_t bytes = (size + sim::kPage - 1) / sim::kPage * sim::kPage;
  auto allocate = [&pm, bytes](int node) -> void* {
    std::optional<uint64_t> phys = pm.AllocateForKernel(node, bytes);
    if (!phys) return nullptr;
    void* va = pm.Translate(*phys, bytes);
    std::lock_guard<std::mutex> lock(sim::Pool().mu);
    sim::Pool().contiguous[va] = {*phys, bytes};
    return va;
  };
  // The wanted node first; the others only when it has no room and the
  // caller takes any node, or when there is no such node.
  int wanted = static_cast<int>(preferred_node & ~static_cast<ULONG>(MM_ANY_NODE_OK));
  if (pm.HasNode(wanted)) {
    if (void* va = allocate(wanted)) return va;
    if (!(preferred_node & MM_ANY_NODE_OK)) return nullptr;
  }
  for (int id : pm.NodeIds()) {
    if (id == wanted) continue;
    if (void* va = allocate(id)) return va;
  }
  return nullptr;
}

PVOID MmAllocateContiguousMemory(SIZE_T size, PHYSICAL_ADDRESS highest) {
  PHYSICAL_ADDRESS zero{};
  return MmAllocateContiguousNodeMemory(size, zero, highest, zero, PAGE_READWRITE, MM_ANY_NODE_OK);
}

void MmFreeContiguousMemory(PVOID base) {
  std::pair<uint64_t, uint64_t> block;
  {
    std::lock_guard<std::mutex> lock(sim::Pool().mu);
    auto it = sim::Pool().contiguous.find(base);
    if (it == sim::Pool().contiguous.end())
      KeBugCheckEx(0x1A, 0x41287, reinterpret_cast<ULONG_PTR>(base), 0, 0);
    block = it->second;
    sim::Pool().contiguous.erase(it);
  }
  PhysicalMemory::Instance().Free(block.first, block.second);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base) {
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(AddressSpace::Instance().PhysOf(base));
  return pa;
}

PMDL MmAllocateNodePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS,
                                 SIZE_T total_bytes, MEMORY_CACHING_TYPE, ULONG ideal_node,
                                 ULONG flags) {
  if (total_bytes == 0 || total_bytes > 0xFFFFF000ull ||
      sim::kernel::ShouldFail("MmAllocateNodePagesForMdlEx")) {
    return nullptr;
  }
  PhysicalMemory& pm = PhysicalMemory::Instance();
  uint64_t pages = (total_bytes + sim::kPage - 1) / sim::kPage;
  std::vector<int> nodes;
  if (pm.HasNode(static_cast<int>(ideal_node))) nodes.push_back(static_cast<int>(ideal_node));
  if (!(flags & MM_ALLOCATE_FROM_LOCAL_NODE_ONLY)) {
    for (int id : pm.NodeIds()) {
      if (id != static_cast<int>(ideal_node)) nodes.push_back(id);
    }
  }
  uint64_t chunk_pages =
      std::max(sim::kMinMdlChunkPages, (pages + sim::kMaxMdlChunks - 1) / sim::kMaxMdlChunks);
  std::vector<std::pair<uint64_t, uint64_t>> chunks;  // phys, pages
  std::vector<uint64_t> gaps;
  uint64_t got = 0;
  for (int node : nodes) {
    while (got < pages) {
      uint64_t want = std::min(chunk_pages, pages - got);
      auto phys = pm.Allocate(node, want * sim::kPage);
      // A node too broken up for a large chunk may still hold smaller ones.
      while (!phys && want > sim::kMinMdlChunkPages) {
        want = std::max(sim::kMinMdlChunkPages, want / 2);
        phys = pm.Allocate(node, want * sim::kPage);
      }
      if (!phys) break;
      chunks.push_back({*phys, want});
      got += want;
      if (auto gap = pm.Allocate(node, sim::kPage)) gaps.push_back(*gap);
    }
    if (got == pages) break;
  }
  for (uint64_t g : gaps) pm.Free(g, sim::kPage);
  if (got == 0 || (got < pages && (flags & MM_ALLOCATE_FULLY_REQUIRED))) {
    for (auto [phys, n] : chunks) pm.Free(phys, n * sim::kPage);
    return nullptr;
  }
  SIZE_T mdl_bytes = sizeof(MDL) + got * sizeof(PFN_NUMBER);
  PMDL mdl = static_cast<PMDL>(sim::PoolAllocate(mdl_bytes, sim::PoolTag("Mdl "), true));
  if (!mdl) {
    for (auto [phys, n] : chunks) pm.Free(phys, n * sim::kPage);
    return nullptr;
  }
  mdl->Size = static_cast<CSHORT>(std::min<SIZE_T>(mdl_bytes, 0x7FFF));
  mdl->MdlFlags = MDL_PAGES_LOCKED;
  mdl->ByteCount = static_cast<ULONG>(got * sim::kPage);
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  uint64_t i = 0;
  for (auto [phys, n] : chunks) {
    for (uint64_t k = 0; k < n; ++k) pfns[i++] = (phys / sim::kPage) + k;
  }
  return mdl;
}

void MmFreePagesFromMdl(PMDL mdl) {
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  uint64_t n = sim::PfnCount(mdl);
  PhysicalMemory& pm = PhysicalMemory::Instance();
  uint64_t i = 0;
  while (i < n) {
    uint64_t start = i;
    while (i + 1 < n && pfns[i + 1] == pfns[i] + 1) ++i;
    ++i;
    pm.Free(static_cast<uint64_t>(pfns[start]) * sim::kPage, (i - start) * sim::kPage);
  }
  mdl->ByteCount = 0;
}

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, IRP*) {
  if (length == 0 || sim::kernel::ShouldFail("IoAllocateMdl")) return nullptr;
  SIZE_T bytes = MmSizeOfMdl(va, length);
  PMDL mdl = static_cast<PMDL>(sim::PoolAllocate(bytes, sim::PoolTag("Mdl "), true));
  if (!mdl) return nullptr;
  MmInitializeMdl(mdl, va, length);
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  sim::PoolFree(mdl, 0, false);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  auto start = reinterpret_cast<uint8_t*>(mdl->StartVa);
  uint64_t count = sim::PfnCount(mdl);
  // Contiguous memory lies in one kernel view, whose frames follow each
  // other: one look-up for the buffer instead of one for each page.
  if (uint64_t first = PhysicalMemory::Instance().PhysOfDirectRange(start, count * sim::kPage)) {
    for (uint64_t i = 0; i < count; ++i) pfns[i] = first / sim::kPage + i;
  } else {
    for (uint64_t i = 0; i < count; ++i)
      pfns[i] = AddressSpace::Instance().PhysOf(start + i * sim::kPage) / sim::kPage;
  }
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE access_mode, LOCK_OPERATION) {
  AddressSpace& as = AddressSpace::Instance();
  void* va = MmGetMdlVirtualAddress(mdl);
  if (access_mode == UserMode && !as.IsUserRange(va, mdl->ByteCount))
    throw sim::KernelException{STATUS_ACCESS_VIOLATION};
  auto start = reinterpret_cast<uint8_t*>(mdl->StartVa);
  if (reinterpret_cast<uintptr_t>(va) + mdl->ByteCount < reinterpret_cast<uintptr_t>(va)) {
    throw sim::KernelException{STATUS_ACCESS_VIOLATION};
  }
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  uint64_t n = sim::PfnCount(mdl);
  std::vector<uint64_t> locks;
  for (uint64_t i = 0; i < n;) {
    uint64_t phys = as.PhysOf(start + i * sim::kPage);
    if (phys) {
      pfns[i++] = phys / sim::kPage;
      continue;
    }
    // Memory of the process itself: lock the rest of the buffer as one run.
    uint64_t base = PhysicalMemory::Instance().LockHostPages(start + i * sim::kPage, n - i);
    locks.push_back(base);
    for (uint64_t k = 0; i < n; ++i, ++k) pfns[i] = base / sim::kPage + k;
  }
  if (!locks.empty()) {
    std::lock_guard<std::mutex> lock(sim::Pool().mu);
    sim::Pool().host_locks[mdl] = locks;
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL mdl) {
  std::vector<uint64_t> locks;
  {
    std::lock_guard<std::mutex> lock(sim::Pool().mu);
    auto it = sim::Pool().host_locks.find(mdl);
    if (it != sim::Pool().host_locks.end()) {
      locks = it->second;
      sim::Pool().host_locks.erase(it);
    }
  }
  for (uint64_t base : locks) PhysicalMemory::Instance().UnlockHostPages(base);
  mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE access_mode, MEMORY_CACHING_TYPE,
                                   PVOID, ULONG bug_check_on_failure, ULONG) {
  AddressSpace& as = AddressSpace::Instance();
  bool user = access_mode == UserMode;
  void* base = nullptr;
  if (!sim::kernel::ShouldFail("MmMapLockedPagesSpecifyCache")) {
    if (!user && sim::HasHostLockedPages(mdl)) {
      // A locked buffer of the process itself is reachable where it is.
      base = mdl->StartVa;
    } else {
      std::vector<sim::Run> runs = sim::RunsOf(mdl);
      if (!runs.empty()) {
        base =
            as.Map(std::move(runs), user ? AddressSpace::Kind::kUser : AddressSpace::Kind::kSystem,
                   user ? static_cast<const void*>(PsGetCurrentProcess()) : mdl);
      }
    }
  }
  if (!base) {
    if (user) throw sim::KernelException{STATUS_INSUFFICIENT_RESOURCES};
    if (bug_check_on_failure) KeBugCheckEx(0x41, 0, 0, 0, 0);
    return nullptr;
  }
  PVOID result = static_cast<uint8_t*>(base) + mdl->ByteOffset;
  if (!user) {
    mdl->MappedSystemVa = result;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  }
  return result;
}

void MmUnmapLockedPages(PVOID base, PMDL mdl) {
  AddressSpace& as = AddressSpace::Instance();
  void* start = PAGE_ALIGN(base);
  if (as.Unmap(start, AddressSpace::Kind::kUser)) return;
  if (as.Unmap(start, AddressSpace::Kind::kSystem) ||
      (sim::HasHostLockedPages(mdl) && start == mdl->StartVa)) {
    mdl->MappedSystemVa = nullptr;
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    return;
  }
  KeBugCheckEx(0x76, reinterpret_cast<ULONG_PTR>(base), reinterpret_cast<ULONG_PTR>(mdl), 0, 0);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
    return mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

PVOID MmAllocateMappingAddress(SIZE_T size, ULONG tag) {
  if (sim::kernel::ShouldFail("MmAllocateMappingAddress")) return nullptr;
  return AddressSpace::Instance().Reserve(size, tag);
}

void MmFreeMappingAddress(PVOID base, ULONG tag) {
  if (!AddressSpace::Instance().FreeReservation(base, tag)) {
    KeBugCheckEx(0xDA, reinterpret_cast<ULONG_PTR>(base), tag, 0, 0);
  }
}

PVOID MmMapLockedPagesWithReservedMapping(PVOID mapping_address, ULONG tag, PMDL mdl,
                                          MEMORY_CACHING_TYPE) {
  std::vector<sim::Run> runs = sim::RunsOf(mdl);
  if (runs.empty() || !AddressSpace::Instance().MapReserved(mapping_address, tag, runs))
    return nullptr;
  return static_cast<uint8_t*>(mapping_address) + mdl->ByteOffset;
}

void MmUnmapReservedMapping(PVOID base, ULONG tag, PMDL) {
  if (!AddressSpace::Instance().UnmapReserved(PAGE_ALIGN(base), tag)) {
    KeBugCheckEx(0xDA, reinterpret_cast<ULONG_PTR>(base), tag, 1, 0);
  }
}

void ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
  if (length == 0) return;
  auto a = reinterpret_cast<uintptr_t>(address);
  if (alignment > 1 && (a % alignment) != 0)
    throw sim::KernelException{STATUS_DATATYPE_MISALIGNMENT_ERROR};
  if (!AddressSpace::Instance().IsUserRange(const_cast<const void*>(address), length)) {
    throw sim::KernelException{STATUS_ACCESS_VIOLATION};
  }
}

void ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
  ProbeForRead(address, length, alignment);
}

}  // extern "C"
