// The memory that the library reserves once, at load (the DMA page sets of
// every NUMA node with processors, the GPU IPC page, the queue buffers and
// the doorbell pages), its description, and the address getters.

#include "kernel/tolvadriver_dll/shared_memory.h"

#include "kernel/tolvadriver_dll/library_entry.h"

namespace tolvadrv {
namespace {

// Reserves memory in two steps, page sets per NUMA node and then single contiguous buffers, and
// records both in zero-initialized globals that the getters and the range lookup read. A zero or
// null entry means nothing is held there, so the free functions can run after an allocation that
// stopped halfway. Pools are looked up by system address and buffers by physical address, the
// latter through a hash index filled as each buffer is made. The code takes no lock around these
// globals, so setup and teardown must not overlap with readers.
struct PageSets {
  DmaPoolDescription desc;
  // Both MDL arrays are indexed by node number, like the address arrays in `desc`, and not by
  // position in `node_ids`.
  PMDL kern_mdl[kMaxNumaNodes];
  PMDL gpu_mdl[kMaxNumaNodes];
};

PageSets g_page_sets;
// Both tables share one layout: entry i holds the system address here and the physical address of
// the same buffer in the other table.
uint64_t g_mem_kaddrs[kMemTableEntries];
uint64_t g_mem_paddrs[kMemTableEntries];

// The table entry of each buffer by its physical address (open addressing):
// the engine maps every buffer at start, and a scan of the table for each
// would pass over thousands of entries.
constexpr size_t kIndexSlots = 8192;
// With more slots than entries a free slot always remains, which ends every probe; the power of
// two lets a mask do the wrap-around.
static_assert(kIndexSlots > kMemTableEntries && (kIndexSlots & (kIndexSlots - 1)) == 0);
uint16_t g_entry_index[kIndexSlots];  // entry + 1; 0 is a free slot

// The product wraps at 64 bits and the shift by 51 leaves its top 13 bits, exactly the range 0 to
// 8191. The shift therefore has to change together with kIndexSlots.
size_t IndexSlot(uint64_t address) {
  return static_cast<size_t>(((address / PAGE_SIZE) * 0x9E3779B97F4A7C15ull) >> 51) &
         (kIndexSlots - 1);
}

// Reads the physical address from the table, so that must be stored first. A taken slot sends the
// entry on to the next one, from 8191 back to 0.
void IndexEntry(size_t entry) {
  size_t slot = IndexSlot(g_mem_paddrs[entry]);
  while (g_entry_index[slot] != 0) slot = (slot + 1) & (kIndexSlots - 1);
  g_entry_index[slot] = static_cast<uint16_t>(entry + 1);
}

// The entry whose buffer starts at `address`, or -1.
int64_t FindEntry(uint64_t address) {
  if (address == 0) return -1;
  // A free slot ends the search, since the insert would have used it. This holds because entries
  // are never removed singly; the index is cleared as a whole.
  for (size_t slot = IndexSlot(address); g_entry_index[slot] != 0;
       slot = (slot + 1) & (kIndexSlots - 1)) {
    size_t entry = g_entry_index[slot] - 1;
    if (g_mem_paddrs[entry] == address) return static_cast<int64_t>(entry);
  }
  return -1;
}

// `b` must not be 0 and a + b - 1 must fit in 32 bits. CeilDiv(8224, 3) is 8226 / 3 = 2742.
uint32_t CeilDiv(uint32_t a, uint32_t b) {
  return (a + b - 1) / b;
}
uint32_t RoundUp(uint32_t a, uint32_t m) {
  return CeilDiv(a, m) * m;
}

PHYSICAL_ADDRESS AsPhysicalAddress(LONGLONG v) {
  PHYSICAL_ADDRESS p;
  p.QuadPart = v;
  return p;
}

// Allocates `total_pages`, maps them as one range, and writes the physical addresses of the first
// `data_pages` into the pages behind them. The outputs are set only on success; each failure path
// first undoes what this call did.
bool AllocDmaPagesNode(int node, uint32_t total_pages, uint32_t data_pages, bool cached,
                       PMDL* mdl_out, uint64_t* kaddr, uint64_t* table) {
  MEMORY_CACHING_TYPE cache = cached ? MmCached : MmNonCached;
  SIZE_T bytes = SIZE_T{total_pages} * PAGE_SIZE;
  // The first try accepts memory of this node alone. The second drops that flag, so other nodes
  // may supply pages, but still demands the full size: a short MDL would leave no room for the
  // table.
  PMDL mdl = MmAllocateNodePagesForMdlEx(
      AsPhysicalAddress(0), AsPhysicalAddress(-1), AsPhysicalAddress(0), bytes, cache,
      static_cast<ULONG>(node), MM_ALLOCATE_FROM_LOCAL_NODE_ONLY | MM_ALLOCATE_FULLY_REQUIRED);
  if (!mdl) {
    mdl = MmAllocateNodePagesForMdlEx(AsPhysicalAddress(0), AsPhysicalAddress(-1),
                                      AsPhysicalAddress(0), bytes, cache, static_cast<ULONG>(node),
                                      MM_ALLOCATE_FULLY_REQUIRED);
  }
  if (!mdl) {
    Log("Node[%d] MmAllocateNodePagesForMdlEx failed\n", node);
    Log("tolva_alloc_dma_pages_node failed\n");
    return false;
  }
  auto* va = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(
      mdl, KernelMode, cache, nullptr, FALSE, HighPagePriority | MdlMappingNoExecute));
  if (!va) {
    Log("MmMapLockedPagesSpecifyCache failed\n");
    Log("tolva_alloc_dma_pages_node failed\n");
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    return false;
  }
  uint64_t spanned = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, MmGetMdlByteCount(mdl));
  // The table is placed by page count from `va`, so the mapping must start on a page boundary and
  // span exactly the pages asked for.
  if (BYTE_OFFSET(va) != 0 || spanned != total_pages) {
    if (BYTE_OFFSET(va) != 0) {
      Log("tolva_alloc_dma_pages_node failed\n");
    } else {
      Log("BUG!!!! %d != %d\n", static_cast<int>(spanned), static_cast<int>(total_pages));
    }
    // The mapping goes first, then the pages, then the MDL itself, which MmFreePagesFromMdl does
    // not free.
    MmUnmapLockedPages(va, mdl);
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    return false;
  }
  auto* entries = reinterpret_cast<uint64_t*>(va + SIZE_T{data_pages} * PAGE_SIZE);
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  // The pages are adjacent in system addresses but need not be in physical memory, hence one entry
  // per page. The table's own pages are not listed.
  for (uint32_t i = 0; i < data_pages; ++i) entries[i] = static_cast<uint64_t>(pfns[i]) * PAGE_SIZE;
  *mdl_out = mdl;
  *kaddr = reinterpret_cast<uint64_t>(va);
  *table = reinterpret_cast<uint64_t>(entries);
  return true;
}

// A null MDL means there is nothing to free, and clearing all three values makes a repeated call
// harmless.
void FreePageSet(PMDL* mdl, uint64_t* kaddr, uint64_t* table) {
  if (*mdl) {
    if (*kaddr) MmUnmapLockedPages(reinterpret_cast<PVOID>(*kaddr), *mdl);
    MmFreePagesFromMdl(*mdl);
    ExFreePool(*mdl);
  }
  *mdl = nullptr;
  *kaddr = 0;
  *table = 0;
}

// Fills `count` consecutive table entries. On failure the buffers already made stay recorded, and
// FreeQueueBuffers releases them.
bool AllocBuffers(size_t first, size_t count, SIZE_T size, const char* failure) {
  for (size_t i = first; i < first + count; ++i) {
    // Each buffer is physically contiguous, so one physical address describes all of it.
    PVOID p = MmAllocateContiguousNodeMemory(size, AsPhysicalAddress(0), AsPhysicalAddress(-1),
                                             AsPhysicalAddress(0), PAGE_READWRITE | PAGE_NOCACHE,
                                             MM_ANY_NODE_OK);
    if (!p) {
      Log("%s", failure);
      return false;
    }
    RtlZeroMemory(p, size);
    g_mem_kaddrs[i] = reinterpret_cast<uint64_t>(p);
    g_mem_paddrs[i] = static_cast<uint64_t>(MmGetPhysicalAddress(p).QuadPart);
    IndexEntry(i);
  }
  return true;
}

// Copies the system address of the buffer among `count` table entries from
// `first` whose physical address is `address`.
bool MatchTable(size_t first, size_t count, uint64_t address, SharedRange* range) {
  int64_t entry = FindEntry(address);
  // The result -1 for an unknown address fails the lower bound even when `first` is 0. The bounds
  // also reject a buffer of another kind whose address was given with the wrong length.
  if (entry < static_cast<int64_t>(first) || entry >= static_cast<int64_t>(first + count))
    return false;
  range->kaddr = g_mem_kaddrs[entry];
  return true;
}

uint64_t Entry(const uint64_t* table, size_t index) {
  return table[index];
}

bool DriveQueue(uint32_t id, uint32_t queue) {
  // Queue ids start at 1, so 0 is refused; a negative id passed as unsigned becomes large and is
  // refused too.
  return id < kMaxPhysicalDrives && queue >= 1 && queue <= kDriveQueues;
}
bool VirtualQueue(uint32_t controller, uint32_t queue) {
  return controller < kMaxVirtualControllers && queue >= 1 && queue <= kVirtualQueues;
}
// Drive 31, queue 65 of the submission queues gives 1025 + 65 * 31 + 64 = 3104, the last entry
// before kDriveCqEntry. The arguments must have passed DriveQueue.
size_t DriveIndex(size_t base, uint32_t id, uint32_t queue) {
  return base + kDriveQueues * id + (queue - 1);
}
// Controller 3, queue 128 from base 1 gives 1 + 384 + 127 = 512, just below kVirtualCqEntry.
// VirtualQueue checks the range beforehand.
size_t VirtualIndex(size_t base, uint32_t c, uint32_t queue) {
  return base + kVirtualQueues * c + (queue - 1);
}

}  // namespace

// Must run before any allocation: it clears the records without freeing what they point to.
void InitSharedMemory() {
  RtlZeroMemory(&g_page_sets, sizeof(g_page_sets));
  RtlZeroMemory(g_mem_kaddrs, sizeof(g_mem_kaddrs));
  RtlZeroMemory(g_mem_paddrs, sizeof(g_mem_paddrs));
  RtlZeroMemory(g_entry_index, sizeof(g_entry_index));
}

// Lists the nodes, divides fixed page totals among them, then allocates two sets per node. On
// false, the sets already made remain for FreePageSets.
bool AllocPageSets() {
  DmaPoolDescription& d = g_page_sets.desc;
  uint32_t listed = 0;
  USHORT highest = KeQueryHighestNodeNumber();
  for (uint32_t node = 0; node <= highest; ++node) {
    GROUP_AFFINITY affinity{};
    USHORT processors = 0;
    KeQueryNodeActiveAffinity(static_cast<USHORT>(node), &affinity, &processors);
    if (processors == 0) continue;
    // The per-node arrays are indexed by node number, so a number past their end fails the whole
    // setup, not just that node.
    if (node >= kMaxNumaNodes || listed >= kMaxNumaNodes) return false;
    d.node_ids[listed++] = static_cast<uint8_t>(node);
  }
  if (listed == 0) return false;
  d.node_count = listed;
  // The division drops the remainder: three nodes get 174762 pages each, two fewer than the total
  // altogether.
  d.kern_pool_pages = 524288 / listed;
  // One table page holds 512 addresses of 8 bytes. With two nodes, 262144 pages need 512 table
  // pages, 262656 in total.
  d.kern_pool_total_pages = d.kern_pool_pages + CeilDiv(d.kern_pool_pages, 512);
  d.pool_capacity = d.kern_pool_pages;
  d.gpu_area1_pages = RoundUp(CeilDiv(8224, listed), 2);
  // The GPU shares round up, first per node and then to a multiple, so together they are never
  // below the total. For three nodes: 526336 / 3 gives 175446, rounded up to 175488.
  d.gpu_area2_pages = RoundUp(CeilDiv(526336, listed), 128);
  d.gpu_area3_pages = RoundUp(CeilDiv(16384, listed), 1024);
  d.gpu_pool_pages = d.gpu_area3_pages + 1 + d.gpu_area2_pages + d.gpu_area1_pages;
  // With two nodes the areas add up to 8192 + 1 + 263168 + 4112 = 275473 pages, which need 539
  // table pages.
  d.gpu_pool_total_pages = d.gpu_pool_pages + CeilDiv(d.gpu_pool_pages, 512);

  for (uint32_t i = 0; i < listed; ++i) {
    int n = d.node_ids[i];
    if (!AllocDmaPagesNode(n, d.kern_pool_total_pages, d.kern_pool_pages, true,
                           &g_page_sets.kern_mdl[n], &d.kern_pool_kaddr[n],
                           &d.kern_pool_paddr_table[n]) ||
        !AllocDmaPagesNode(n, d.gpu_pool_total_pages, d.gpu_pool_pages, false,
                           &g_page_sets.gpu_mdl[n], &d.gpu_pool_kaddr[n],
                           &d.gpu_pool_paddr_table[n])) {
      return false;
    }
  }
  return true;
}

bool AllocQueueBuffers() {
  constexpr size_t kDrives = kMaxPhysicalDrives * kDriveQueues;
  constexpr size_t kVirtual = kMaxVirtualControllers * kVirtualQueues;
  // The && chain stops at the first failure. The last call covers both kinds of doorbell page,
  // because the virtual controllers' entries directly follow the 32 drive entries.
  return AllocBuffers(kIpcEntry, 1, kIpcPageSize, "Failed to allocate ipc page\n") &&
         AllocBuffers(kDriveSqEntry, kDrives, kDriveSqSize, "Failed to allocate sqs\n") &&
         AllocBuffers(kDriveCqEntry, kDrives, kDriveCqSize, "Failed to allocate cqs\n") &&
         AllocBuffers(kVirtualSqEntry, kVirtual, kVirtualSqSize, "Failed to allocate sqs\n") &&
         AllocBuffers(kVirtualCqEntry, kVirtual, kVirtualCqSize, "Failed to allocate cqs\n") &&
         AllocBuffers(kDriveDoorbellEntry, kMaxPhysicalDrives + kMaxVirtualControllers,
                      kDoorbellPageSize, "Failed to allocate dbs\n");
}

void FreeQueueBuffers() {
  // Walks the whole table and skips zero entries, so it also fits a partly filled one.
  for (size_t i = 0; i < kMemTableEntries; ++i) {
    if (g_mem_kaddrs[i]) MmFreeContiguousMemory(reinterpret_cast<PVOID>(g_mem_kaddrs[i]));
    g_mem_kaddrs[i] = 0;
    g_mem_paddrs[i] = 0;
  }
  RtlZeroMemory(g_entry_index, sizeof(g_entry_index));
}

void FreePageSets() {
  DmaPoolDescription& d = g_page_sets.desc;
  // Goes through every node number instead of `node_ids`, so it does not depend on how far the
  // setup came.
  for (int n = 0; n < kMaxNumaNodes; ++n) {
    FreePageSet(&g_page_sets.kern_mdl[n], &d.kern_pool_kaddr[n], &d.kern_pool_paddr_table[n]);
    FreePageSet(&g_page_sets.gpu_mdl[n], &d.gpu_pool_kaddr[n], &d.gpu_pool_paddr_table[n]);
  }
  RtlZeroMemory(&g_page_sets, sizeof(g_page_sets));
}

// Refers to the live description, not a copy: after FreePageSets the same reference shows zeros.
const DmaPoolDescription& PoolDescription() {
  return g_page_sets.desc;
}

// `address` is a system address for a pool but a physical address for a buffer. `range` should
// arrive with its default values, since just the fields that apply are written; a GPU pool leaves
// `cached` as it was.
bool FindSharedRange(uint64_t address, uint64_t length, SharedRange* range) {
  const DmaPoolDescription& d = g_page_sets.desc;
  for (uint32_t i = 0; i < d.node_count && i < kMaxNumaNodes; ++i) {
    int n = d.node_ids[i];
    // The length has to include the table pages, so a request for the data pages alone does not
    // match.
    if (address == d.kern_pool_kaddr[n] &&
        length == uint64_t{d.kern_pool_total_pages} * PAGE_SIZE) {
      range->pool_mdl = g_page_sets.kern_mdl[n];
      range->cached = true;
      return true;
    }
    if (address == d.gpu_pool_kaddr[n] && length == uint64_t{d.gpu_pool_total_pages} * PAGE_SIZE) {
      range->pool_mdl = g_page_sets.gpu_mdl[n];
      return true;
    }
  }
  constexpr size_t kDrives = kMaxPhysicalDrives * kDriveQueues;
  constexpr size_t kVirtual = kMaxVirtualControllers * kVirtualQueues;
  // Each queue kind has its own size, so the length alone selects the part of the table to accept.
  switch (length) {
    case kIpcPageSize:  // a doorbell page has the same size
      return MatchTable(kIpcEntry, 1, address, range) ||
             MatchTable(kDriveDoorbellEntry, kMaxPhysicalDrives + kMaxVirtualControllers, address,
                        range);
    case kDriveSqSize:
      return MatchTable(kDriveSqEntry, kDrives, address, range);
    case kDriveCqSize:
      return MatchTable(kDriveCqEntry, kDrives, address, range);
    case kVirtualSqSize:
      return MatchTable(kVirtualSqEntry, kVirtual, address, range);
    case kVirtualCqSize:
      return MatchTable(kVirtualCqEntry, kVirtual, address, range);
    default:
      return false;
  }
}

}  // namespace tolvadrv

using namespace tolvadrv;

TOLVA_API NTSTATUS tolva_get_dma_pool(void* buffer) {
  if (!buffer) return STATUS_INVALID_PARAMETER;
  // The caller's buffer must hold 4264 bytes; no size is passed to check against.
  RtlCopyMemory(buffer, &g_page_sets.desc, sizeof(DmaPoolDescription));
  return STATUS_SUCCESS;
}

TOLVA_API NTSTATUS tolva_get_dma_prealloc(void* buffer) {
  if (!buffer) {
    Log("tolva_mem_paddrs is nullptr\n");
    return STATUS_INVALID_PARAMETER;
  }
  // Copies all 5480 entries, 43840 bytes. Entries from kUsedEntries on are never filled and read
  // as 0.
  RtlCopyMemory(buffer, g_mem_paddrs, sizeof(g_mem_paddrs));
  return STATUS_SUCCESS;
}

// The getters answer 0 for an id, controller or queue outside its range
// rather than reading past the tables.
TOLVA_API uint64_t tolva_get_ctlr_status_vaddr() {
  // Reads 0 while no IPC page is allocated; the same goes for the other getters and their buffers.
  return g_mem_kaddrs[kIpcEntry];
}
TOLVA_API uint64_t tolva_pci_get_sq_vaddr(uint32_t id, uint32_t q) {
  return DriveQueue(id, q) ? Entry(g_mem_kaddrs, DriveIndex(kDriveSqEntry, id, q)) : 0;
}
TOLVA_API uint64_t tolva_pci_get_sq_paddr(uint32_t id, uint32_t q) {
  // This physical address, together with the queue's size, is the key that FindSharedRange
  // accepts.
  return DriveQueue(id, q) ? Entry(g_mem_paddrs, DriveIndex(kDriveSqEntry, id, q)) : 0;
}
TOLVA_API uint64_t tolva_pci_get_cq_vaddr(uint32_t id, uint32_t q) {
  return DriveQueue(id, q) ? Entry(g_mem_kaddrs, DriveIndex(kDriveCqEntry, id, q)) : 0;
}
TOLVA_API uint64_t tolva_pci_get_cq_paddr(uint32_t id, uint32_t q) {
  return DriveQueue(id, q) ? Entry(g_mem_paddrs, DriveIndex(kDriveCqEntry, id, q)) : 0;
}
TOLVA_API uint64_t tolva_vir_get_sq_vaddr(uint32_t c, uint32_t q) {
  return VirtualQueue(c, q) ? Entry(g_mem_kaddrs, VirtualIndex(kVirtualSqEntry, c, q)) : 0;
}
TOLVA_API uint64_t tolva_vir_get_sq_paddr(uint32_t c, uint32_t q) {
  return VirtualQueue(c, q) ? Entry(g_mem_paddrs, VirtualIndex(kVirtualSqEntry, c, q)) : 0;
}
TOLVA_API uint64_t tolva_vir_get_cq_vaddr(uint32_t c, uint32_t q) {
  return VirtualQueue(c, q) ? Entry(g_mem_kaddrs, VirtualIndex(kVirtualCqEntry, c, q)) : 0;
}
TOLVA_API uint64_t tolva_vir_get_cq_paddr(uint32_t c, uint32_t q) {
  return VirtualQueue(c, q) ? Entry(g_mem_paddrs, VirtualIndex(kVirtualCqEntry, c, q)) : 0;
}
TOLVA_API uint64_t tolva_blk_get_dbs_vaddr(uint32_t id) {
  // Doorbell pages are one per drive, so the id alone is the offset: drive 31 reads entry 5216.
  return id < kMaxPhysicalDrives ? g_mem_kaddrs[kDriveDoorbellEntry + id] : 0;
}
TOLVA_API uint64_t tolva_vir_get_dbs_vaddr(uint32_t c) {
  return c < kMaxVirtualControllers ? g_mem_kaddrs[kVirtualDoorbellEntry + c] : 0;
}
