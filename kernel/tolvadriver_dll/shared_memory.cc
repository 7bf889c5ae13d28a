// Load and unload of the library and the memory it reserves once, at load:
// the DMA page sets and page pools of every NUMA node with processors, the
// GPU IPC page, the queue buffers and the doorbell pages.

#include <cstdarg>

#include "kernel/tolvadriver_dll/library_state.h"

namespace tolvadrv {

volatile LONG g_once = 0;
TolvaPageRes g_page_res;
uint64_t g_mem_kaddrs[kMemTableEntries];
uint64_t g_mem_paddrs[kMemTableEntries];

void Log(const char* format, ...) {
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "[TOLVA Error]");
  va_list args;
  va_start(args, format);
  vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, format, args);
  va_end(args);
}

namespace {

uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
uint32_t RoundUp(uint32_t a, uint32_t m) { return CeilDiv(a, m) * m; }

PHYSICAL_ADDRESS Phys(LONGLONG v) {
  PHYSICAL_ADDRESS p;
  p.QuadPart = v;
  return p;
}

bool AllocDmaPagesNode(int node, uint32_t total_pages, uint32_t data_pages, bool cached, PMDL* mdl_out,
                       uint64_t* kaddr, uint64_t* table) {
  MEMORY_CACHING_TYPE cache = cached ? MmCached : MmNonCached;
  SIZE_T bytes = SIZE_T{total_pages} * kPage;
  PMDL mdl = MmAllocateNodePagesForMdlEx(Phys(0), Phys(-1), Phys(0), bytes, cache, static_cast<ULONG>(node),
                                         MM_ALLOCATE_FROM_LOCAL_NODE_ONLY | MM_ALLOCATE_FULLY_REQUIRED);
  if (!mdl) {
    mdl = MmAllocateNodePagesForMdlEx(Phys(0), Phys(-1), Phys(0), bytes, cache, static_cast<ULONG>(node),
                                      MM_ALLOCATE_FULLY_REQUIRED);
  }
  if (!mdl) {
    Log("Node[%d] MmAllocateNodePagesForMdlEx failed\n", node);
    Log("tolva_alloc_dma_pages_node failed\n");
    return false;
  }
  auto* va = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(mdl, KernelMode, cache, nullptr, FALSE,
                                                                  HighPagePriority | MdlMappingNoExecute));
  if (!va) {
    Log("MmMapLockedPagesSpecifyCache failed\n");
    Log("tolva_alloc_dma_pages_node failed\n");
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    return false;
  }
  uint64_t spanned = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, MmGetMdlByteCount(mdl));
  if (BYTE_OFFSET(va) != 0 || spanned != total_pages) {
    if (BYTE_OFFSET(va) != 0) {
      Log("tolva_alloc_dma_pages_node failed\n");
    } else {
      Log("BUG!!!! %d != %d\n", static_cast<int>(spanned), static_cast<int>(total_pages));
    }
    MmUnmapLockedPages(va, mdl);
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    return false;
  }
  auto* entries = reinterpret_cast<uint64_t*>(va + SIZE_T{data_pages} * kPage);
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  for (uint32_t i = 0; i < data_pages; ++i) entries[i] = static_cast<uint64_t>(pfns[i]) * kPage;
  *mdl_out = mdl;
  *kaddr = reinterpret_cast<uint64_t>(va);
  *table = reinterpret_cast<uint64_t>(entries);
  return true;
}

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

// Contiguous memory on `node`, or on any node when it has none.
PVOID AllocOnNode(SIZE_T bytes, int node) {
  PVOID p = MmAllocateContiguousNodeMemory(bytes, Phys(0), Phys(-1), Phys(0), PAGE_READWRITE, static_cast<ULONG>(node));
  if (!p) p = MmAllocateContiguousNodeMemory(bytes, Phys(0), Phys(-1), Phys(0), PAGE_READWRITE, MM_ANY_NODE_OK);
  return p;
}

void FreePagePools() {
  for (int n = 0; n < kMaxNumaNodes; ++n) {
    PagePool* pool = g_page_res.page_pools[n];
    if (!pool) continue;
    pool->ready = 0;
    pool->alloc_cursor = 0;
    pool->release_cursor = 0;
    pool->in_use = 0;
    if (pool->slots) MmFreeContiguousMemory(pool->slots);
    MmFreeContiguousMemory(pool);
    g_page_res.page_pools[n] = nullptr;
  }
}

void FreePageSets() {
  DmaPoolDescription& d = g_page_res.desc;
  for (int n = 0; n < kMaxNumaNodes; ++n) {
    FreePageSet(&g_page_res.kern_mdl[n], &d.kern_pool_kaddr[n], &d.kern_pool_paddr_table[n]);
    FreePageSet(&g_page_res.gpu_mdl[n], &d.gpu_pool_kaddr[n], &d.gpu_pool_paddr_table[n]);
  }
}

void FreeQueueBuffers() {
  for (size_t i = 0; i < kMemTableEntries; ++i) {
    if (g_mem_kaddrs[i]) MmFreeContiguousMemory(reinterpret_cast<PVOID>(g_mem_kaddrs[i]));
    g_mem_kaddrs[i] = 0;
    g_mem_paddrs[i] = 0;
  }
}

bool AllocPagePool(int node, uint32_t capacity) {
  auto* pool = static_cast<PagePool*>(AllocOnNode(kPage, node));
  if (!pool) {
    Log("Failed to alloc TolvaPageRes.page_pools[%d]\n", node);
    return false;
  }
  RtlZeroMemory(pool, kPage);
  g_page_res.page_pools[node] = pool;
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
  uint64_t base = g_page_res.desc.kern_pool_kaddr[node];
  for (uint32_t i = 0; i < capacity; ++i) pool->slots[i].page = static_cast<LONG64>(base + uint64_t{i} * kPage);
  pool->ready = 1;
  return true;
}

bool AllocPageResources() {
  DmaPoolDescription& d = g_page_res.desc;
  uint32_t listed = 0;
  USHORT highest = KeQueryHighestNodeNumber();
  for (uint32_t node = 0; node <= highest; ++node) {
    GROUP_AFFINITY affinity{};
    USHORT processors = 0;
    KeQueryNodeActiveAffinity(static_cast<USHORT>(node), &affinity, &processors);
    if (processors == 0) continue;
    if (node >= kMaxNumaNodes || listed >= kMaxNumaNodes) return false;
    d.node_ids[listed++] = static_cast<uint8_t>(node);
  }
  if (listed == 0) return false;
  d.node_count = listed;
  d.kern_pool_pages = 524288 / listed;
  d.kern_pool_total_pages = d.kern_pool_pages + CeilDiv(d.kern_pool_pages, 512);
  d.pool_capacity = d.kern_pool_pages;
  d.gpu_area1_pages = RoundUp(CeilDiv(8224, listed), 2);
  d.gpu_area2_pages = RoundUp(CeilDiv(526336, listed), 128);
  d.gpu_area3_pages = RoundUp(CeilDiv(16384, listed), 1024);
  d.gpu_pool_pages = d.gpu_area3_pages + 1 + d.gpu_area2_pages + d.gpu_area1_pages;
  d.gpu_pool_total_pages = d.gpu_pool_pages + CeilDiv(d.gpu_pool_pages, 512);

  for (uint32_t i = 0; i < listed; ++i) {
    int n = d.node_ids[i];
    if (!AllocDmaPagesNode(n, d.kern_pool_total_pages, d.kern_pool_pages, true, &g_page_res.kern_mdl[n],
                           &d.kern_pool_kaddr[n], &d.kern_pool_paddr_table[n]) ||
        !AllocDmaPagesNode(n, d.gpu_pool_total_pages, d.gpu_pool_pages, false, &g_page_res.gpu_mdl[n],
                           &d.gpu_pool_kaddr[n], &d.gpu_pool_paddr_table[n])) {
      return false;
    }
  }
  for (uint32_t i = 0; i < listed; ++i) {
    if (!AllocPagePool(d.node_ids[i], d.pool_capacity)) return false;
  }
  return true;
}

bool AllocBuffers(size_t first, size_t count, SIZE_T size, const char* failure) {
  for (size_t i = first; i < first + count; ++i) {
    PVOID p = MmAllocateContiguousNodeMemory(size, Phys(0), Phys(-1), Phys(0), PAGE_READWRITE | PAGE_NOCACHE,
                                             MM_ANY_NODE_OK);
    if (!p) {
      Log("%s", failure);
      return false;
    }
    RtlZeroMemory(p, size);
    g_mem_kaddrs[i] = reinterpret_cast<uint64_t>(p);
    g_mem_paddrs[i] = static_cast<uint64_t>(MmGetPhysicalAddress(p).QuadPart);
  }
  return true;
}

bool AllocQueueBuffers() {
  constexpr size_t kDrives = kMaxPhysicalDrives * kDriveQueues;
  constexpr size_t kVirtual = kMaxVirtualControllers * kVirtualQueues;
  return AllocBuffers(kIpcEntry, 1, kIpcPageSize, "Failed to allocate ipc page\n") &&
         AllocBuffers(kDriveSqEntry, kDrives, kDriveSqSize, "Failed to allocate sqs\n") &&
         AllocBuffers(kDriveCqEntry, kDrives, kDriveCqSize, "Failed to allocate cqs\n") &&
         AllocBuffers(kVirtualSqEntry, kVirtual, kVirtualSqSize, "Failed to allocate sqs\n") &&
         AllocBuffers(kVirtualCqEntry, kVirtual, kVirtualCqSize, "Failed to allocate cqs\n") &&
         AllocBuffers(kDriveDoorbellEntry, kMaxPhysicalDrives + kMaxVirtualControllers, kDoorbellPageSize,
                      "Failed to allocate dbs\n");
}

void ReleaseAll() {
  ReleaseAllMappings();
  FreeQueueBuffers();
  FreePagePools();
  FreePageSets();
}

uint64_t Entry(const uint64_t* table, size_t index) { return table[index]; }

bool DriveQueue(uint32_t id, uint32_t queue) {
  return id < kMaxPhysicalDrives && queue >= 1 && queue <= kDriveQueues;
}
bool VirtualQueue(uint32_t controller, uint32_t queue) {
  return controller < kMaxVirtualControllers && queue >= 1 && queue <= kVirtualQueues;
}
size_t DriveIndex(size_t base, uint32_t id, uint32_t queue) { return base + kDriveQueues * id + (queue - 1); }
size_t VirtualIndex(size_t base, uint32_t c, uint32_t queue) { return base + kVirtualQueues * c + (queue - 1); }

}  // namespace
}  // namespace tolvadrv

using namespace tolvadrv;

TOLVA_API NTSTATUS DllInitialize(PUNICODE_STRING) {
  if (InterlockedCompareExchange(&g_once, 1, 0) != 0) return STATUS_SUCCESS;
  RtlZeroMemory(&g_page_res, sizeof(g_page_res));
  RtlZeroMemory(g_mem_kaddrs, sizeof(g_mem_kaddrs));
  RtlZeroMemory(g_mem_paddrs, sizeof(g_mem_paddrs));
  InitRegistry();
  InitDoorbellForwarding();
  InitMappings();
  bool ok = AllocPageResources();
  if (!ok) {
    Log("tolva_alloc_page_resources failed\n");
  } else if (!(ok = AllocQueueBuffers())) {
    Log("tolva_alloc_queue_buffers failed\n");
  }
  if (!ok) {
    ReleaseAll();
    RtlZeroMemory(&g_page_res, sizeof(g_page_res));
    Log("Failed to initialize ShareMemory\n");
    InterlockedExchange(&g_once, 0);
    return STATUS_MEMORY_NOT_ALLOCATED;
  }
  return STATUS_SUCCESS;
}

TOLVA_API NTSTATUS DllUnload() {
  if (g_once == 0) return STATUS_SUCCESS;
  ReleaseAll();
  RtlZeroMemory(&g_page_res, sizeof(g_page_res));
  InterlockedExchange(&g_once, 0);
  return STATUS_SUCCESS;
}

TOLVA_API NTSTATUS tolva_get_dma_pool(void* buffer) {
  if (!buffer) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(buffer, &g_page_res.desc, sizeof(DmaPoolDescription));
  return STATUS_SUCCESS;
}

TOLVA_API NTSTATUS tolva_get_dma_prealloc(void* buffer) {
  if (!buffer) {
    Log("tolva_mem_paddrs is nullptr\n");
    return STATUS_INVALID_PARAMETER;
  }
  RtlCopyMemory(buffer, g_mem_paddrs, sizeof(g_mem_paddrs));
  return STATUS_SUCCESS;
}

// The getters answer 0 for an id, controller or queue outside its range
// rather than reading past the tables.
TOLVA_API uint64_t tolva_get_ctlr_status_vaddr() { return g_mem_kaddrs[kIpcEntry]; }
TOLVA_API uint64_t tolva_pci_get_sq_vaddr(uint32_t id, uint32_t q) {
  return DriveQueue(id, q) ? Entry(g_mem_kaddrs, DriveIndex(kDriveSqEntry, id, q)) : 0;
}
TOLVA_API uint64_t tolva_pci_get_sq_paddr(uint32_t id, uint32_t q) {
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
  return id < kMaxPhysicalDrives ? g_mem_kaddrs[kDriveDoorbellEntry + id] : 0;
}
TOLVA_API uint64_t tolva_vir_get_dbs_vaddr(uint32_t c) {
  return c < kMaxVirtualControllers ? g_mem_kaddrs[kVirtualDoorbellEntry + c] : 0;
}
