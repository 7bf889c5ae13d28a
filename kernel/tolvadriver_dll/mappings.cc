// Mappings of the shared memory (and of registered drives' registers) into
// the calling process, locks of user buffers, physical address lists, and
// mappings of given physical pages into reserved system address ranges.
//
// Every mapping into a process is kept in a table with the process it
// belongs to: an unmap must name a live mapping of the calling process, and
// whatever a process leaves mapped is removed when it ends (or when the
// library unloads, before the memory behind it is freed).

#include "kernel/tolvadriver_dll/mappings.h"

#include "kernel/tolvadriver_dll/drive_registry.h"
#include "kernel/tolvadriver_dll/library_entry.h"
#include "kernel/tolvadriver_dll/pool_tag.h"
#include "kernel/tolvadriver_dll/shared_memory.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace tolvadrv {
namespace {

constexpr int kMaxLiveMappings = 8192;
constexpr uint32_t kMaxMappedPages = 4089;  // the record's 16-bit size field
constexpr uint32_t kRecordFrames = 17;

struct LiveMapping {
  PEPROCESS process;  // null: free entry
  uint64_t address;
  uint64_t length;
  uint64_t user_address;
  PMDL mdl;
  bool pool;  // the MDL is a pool's own and stays
};

LiveMapping g_live[kMaxLiveMappings];
// Where the search for a free entry starts: just past the last one claimed.
// The engine maps thousands of buffers at start, and a search from the first
// entry each time would pass over every mapping made before.
int g_live_next = 0;
KSPIN_LOCK g_live_lock;
bool g_notify_registered = false;

// The shared memory first, then the registered drives' registers.
bool MatchRequest(const MapAddressRequest& r, SharedRange* m) {
  if (FindSharedRange(r.address, r.length, m)) return true;
  bool found = FindDriveRange(r.address, r.length, &m->kaddr);
  if (found && m->kaddr == 0) {
    Log("picked kaddr is ZERO, could be race condition with NVMe device.\n");
    found = false;
  }
  if (!found) {
    Log("Not valid mapping address: 0x%llx~%llx\n", static_cast<unsigned long long>(r.address),
        static_cast<unsigned long long>(r.length));
  }
  return found;
}

class LiveLock {
 public:
  LiveLock() { KeAcquireInStackQueuedSpinLock(&g_live_lock, &handle_); }
  ~LiveLock() { KeReleaseInStackQueuedSpinLock(&handle_); }

 private:
  KLOCK_QUEUE_HANDLE handle_;
};

void Unmap(LiveMapping& m) {
  MmUnmapLockedPages(reinterpret_cast<PVOID>(m.user_address), m.mdl);
  if (!m.pool) IoFreeMdl(m.mdl);
  m = LiveMapping{};
}

// Unmaps the live mappings of `process`, or of every process when null.
void ReleaseMappingsOf(PEPROCESS process) {
  for (LiveMapping& m : g_live) {
    LiveMapping copy;
    {
      LiveLock lock;
      if (!m.process || (process && m.process != process)) continue;
      copy = m;
      m = LiveMapping{};
    }
    Unmap(copy);
  }
}

void OnProcess(HANDLE, HANDLE, BOOLEAN create) {
  if (!create) ReleaseMappingsOf(PsGetCurrentProcess());
}

void ReleaseRecord(PMDL record) {
  MmUnmapReservedMapping(record->MappedSystemVa, Tag("TRVA"), record);
  MmFreeMappingAddress(record->StartVa, Tag("TRVA"));
  ExFreePoolWithTag(record, Tag("TRVA"));
}

struct DeferredRelease {
  PMDL record;
  PIO_WORKITEM item;
};
static_assert(sizeof(DeferredRelease) == 16);

void DeferredReleaseRoutine(PDEVICE_OBJECT, PVOID context) {
  auto* ctx = static_cast<DeferredRelease*>(context);
  ReleaseRecord(ctx->record);
  IoFreeWorkItem(ctx->item);
  ExFreePoolWithTag(ctx, Tag("MWT "));
}

PMDL NewRecord(uint32_t frames) {
  uint32_t room = frames > kRecordFrames ? frames : kRecordFrames;
  SIZE_T bytes = sizeof(MDL) + SIZE_T{room} * sizeof(PFN_NUMBER);
  auto* record = static_cast<PMDL>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, Tag("TRVA")));
  return record;
}

// Maps `count` page frames into a fresh reserved range.
NTSTATUS MapFrames(PVOID* address, PMDL* out, const uint64_t* pfns, uint32_t count) {
  if (count > kMaxMappedPages) return STATUS_MEMORY_NOT_ALLOCATED;
  PVOID range = MmAllocateMappingAddress(SIZE_T{count} * PAGE_SIZE, Tag("TRVA"));
  if (!range) return STATUS_MEMORY_NOT_ALLOCATED;
  PMDL record = NewRecord(count);
  if (!record) {
    MmFreeMappingAddress(range, Tag("TRVA"));
    return STATUS_MEMORY_NOT_ALLOCATED;
  }
  record->Next = nullptr;
  record->StartVa = nullptr;
  record->Size = static_cast<CSHORT>((count + 6) * 8);
  record->ByteOffset = 0;
  record->ByteCount = count * PAGE_SIZE;
  record->MdlFlags = count <= kRecordFrames ? MDL_ALLOCATED_FIXED_SIZE : 0;
  for (uint32_t i = 0; i < count; ++i) MmGetMdlPfnArray(record)[i] = pfns[i];
  PVOID mapped = MmMapLockedPagesWithReservedMapping(range, Tag("TRVA"), record, MmNonCached);
  if (!mapped) {
    ExFreePoolWithTag(record, Tag("TRVA"));
    MmFreeMappingAddress(range, Tag("TRVA"));
    return STATUS_MEMORY_NOT_ALLOCATED;
  }
  record->StartVa = range;
  record->MappedSystemVa = mapped;
  record->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL;
  record->ByteOffset = BYTE_OFFSET(mapped);
  *address = static_cast<uint8_t*>(range) + record->ByteOffset;
  *out = record;
  return STATUS_SUCCESS;
}

// Maps the page that holds `prp2` (one frame, 256 bytes described).
NTSTATUS MapPrpPage(uint64_t prp2, PVOID* address, PMDL* out) {
  PVOID range = MmAllocateMappingAddress(PAGE_SIZE, Tag("TRVA"));
  if (!range) return STATUS_INSUFFICIENT_RESOURCES;
  PMDL record = NewRecord(1);
  if (!record) {
    MmFreeMappingAddress(range, Tag("TRVA"));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(record, sizeof(MDL));
  MmGetMdlPfnArray(record)[0] = prp2 / PAGE_SIZE;
  record->Size = static_cast<CSHORT>(sizeof(MDL) + sizeof(PFN_NUMBER));
  record->ByteCount = 256;
  record->MdlFlags = MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_ALLOCATED_FIXED_SIZE;
  PVOID mapped = MmMapLockedPagesWithReservedMapping(range, Tag("TRVA"), record, MmNonCached);
  if (!mapped) {
    ExFreePoolWithTag(record, Tag("TRVA"));
    MmFreeMappingAddress(range, Tag("TRVA"));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  record->StartVa = range;
  record->MappedSystemVa = mapped;
  record->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  record->ByteOffset = static_cast<ULONG>(prp2 & (PAGE_SIZE - 1));
  *address = mapped;
  *out = record;
  return STATUS_SUCCESS;
}

// Maps `mdl` into the calling process; null when the kernel refuses (it
// raises an exception for a failed user-mode mapping). Kept apart because a
// function with an exception handler may hold no object that needs unwinding.
PVOID MapIntoProcess(PMDL mdl, MEMORY_CACHING_TYPE cache) {
  PVOID user = nullptr;
  __try {
    user = MmMapLockedPagesSpecifyCache(mdl, UserMode, cache, nullptr, FALSE,
                                        HighPagePriority | MdlMappingNoExecute);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    user = nullptr;
  }
  return user;
}

uint64_t* NewList(uint32_t count) {
  return static_cast<uint64_t*>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, SIZE_T{count} * 8, Tag("PAL ")));
}

}  // namespace

void InitMappings() {
  RtlZeroMemory(g_live, sizeof(g_live));
  g_live_next = 0;
  KeInitializeSpinLock(&g_live_lock);
  if (!g_notify_registered)
    g_notify_registered = NT_SUCCESS(PsSetCreateProcessNotifyRoutine(OnProcess, FALSE));
}

void ReleaseAllMappings() {
  ReleaseMappingsOf(nullptr);
  if (g_notify_registered) PsSetCreateProcessNotifyRoutine(OnProcess, TRUE);
  g_notify_registered = false;
}

}  // namespace tolvadrv

using namespace tolvadrv;

TOLVA_API NTSTATUS tolva_map_address(MapAddressRequest* request) {
  if (!request) return STATUS_INVALID_ADDRESS;
  request->user_address = 0;
  SharedRange m;
  if (!MatchRequest(*request, &m)) {
    Log("invalid mapping address: pa %llx va %llx len %llu\n",
        static_cast<unsigned long long>(request->address), 0ull,
        static_cast<unsigned long long>(request->length));
    return STATUS_INVALID_ADDRESS;
  }
  PMDL mdl = m.pool_mdl;
  if (!mdl) {
    if (request->length > 0xFFFFFFFFull) return STATUS_INVALID_ADDRESS;
    mdl = IoAllocateMdl(reinterpret_cast<PVOID>(m.kaddr), static_cast<ULONG>(request->length),
                        FALSE, FALSE, nullptr);
    if (!mdl) {
      Log("Failed to allocate MDL\n");
      return STATUS_MEMORY_NOT_ALLOCATED;
    }
    MmBuildMdlForNonPagedPool(mdl);
  }
  LiveMapping* entry = nullptr;
  {
    LiveLock lock;
    for (int seen = 0; seen < kMaxLiveMappings; ++seen) {
      LiveMapping& e = g_live[(g_live_next + seen) % kMaxLiveMappings];
      if (!e.process) {
        entry = &e;
        entry->process = PsGetCurrentProcess();  // claimed
        g_live_next = static_cast<int>((&e - g_live + 1) % kMaxLiveMappings);
        break;
      }
    }
  }
  PVOID user =
      entry ? MapIntoProcess(mdl, m.pool_mdl && m.cached ? MmWriteCombined : MmNonCached) : nullptr;
  if (!user) {
    Log("Failed to map memory to userspace\n");
    if (entry) {
      LiveLock lock;
      *entry = LiveMapping{};
    }
    if (!m.pool_mdl) IoFreeMdl(mdl);
    return STATUS_INVALID_ADDRESS;
  }
  {
    LiveLock lock;
    entry->address = request->address;
    entry->length = request->length;
    entry->user_address = reinterpret_cast<uint64_t>(user);
    entry->mdl = mdl;
    entry->pool = m.pool_mdl != nullptr;
  }
  request->user_address = reinterpret_cast<uint64_t>(user);
  return STATUS_SUCCESS;
}

TOLVA_API NTSTATUS tolva_unmap_address(MapAddressRequest* request) {
  if (!request) {
    Log("Invalid mapping address\n");
    return STATUS_INVALID_ADDRESS;
  }
  // Only a live mapping of this process, named as it was made, is removed;
  // a second or a wrong unmap is refused. The table alone decides: a view of
  // a drive that has gone since is still given back, not left until exit.
  LiveMapping found{};
  {
    LiveLock lock;
    PEPROCESS process = PsGetCurrentProcess();
    for (LiveMapping& e : g_live) {
      if (e.process == process && e.mdl && e.address == request->address &&
          e.length == request->length && e.user_address == request->user_address) {
        found = e;
        e = LiveMapping{};
        break;
      }
    }
  }
  if (!found.process) {
    SharedRange m;
    if (!MatchRequest(*request, &m)) {
      Log("Invalid mapping address\n");
    } else {
      Log("Invalid unmap request: pa %llx va %llx len %llu\n",
          static_cast<unsigned long long>(request->address),
          static_cast<unsigned long long>(request->user_address),
          static_cast<unsigned long long>(request->length));
    }
    return STATUS_INVALID_ADDRESS;
  }
  Unmap(found);
  return STATUS_SUCCESS;
}

TOLVA_API PMDL MapUserVaToSystemVa(PVOID user_address, uint32_t length) {
  if (!user_address || length == 0) return nullptr;
  PMDL mdl = IoAllocateMdl(user_address, length, FALSE, FALSE, nullptr);
  if (!mdl) return nullptr;
  __try {
    // A user-mode probe: a kernel address or a range that wraps is refused.
    MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    IoFreeMdl(mdl);
    return nullptr;
  }
  return mdl;
}

TOLVA_API void UnMapUserVaMdl(PMDL mdl) {
  if (!mdl) return;
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

TOLVA_API NTSTATUS BuildPhyAddrListByVa(uint64_t** list, PVOID address, uint32_t count) {
  if (!list) return STATUS_INVALID_PARAMETER_1;
  if (!address) return STATUS_INVALID_PARAMETER_2;
  if (count == 0 || count > 0xFFFFFFFFu / PAGE_SIZE) return STATUS_INVALID_PARAMETER_3;
  *list = nullptr;
  PMDL mdl = IoAllocateMdl(address, count * PAGE_SIZE, FALSE, FALSE, nullptr);
  if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
  MmBuildMdlForNonPagedPool(mdl);
  uint64_t* out = NewList(count);
  if (!out) {
    IoFreeMdl(mdl);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (uint32_t i = 0; i < count; ++i)
    out[i] = static_cast<uint64_t>(MmGetMdlPfnArray(mdl)[i]) * PAGE_SIZE;
  IoFreeMdl(mdl);
  *list = out;
  return STATUS_SUCCESS;
}

TOLVA_API uint64_t* BuildPhyAddrListByPrp(uint64_t prp1, uint64_t prp2, uint32_t count) {
  if (count == 0) return nullptr;
  uint64_t* list = NewList(count);
  if (!list) return nullptr;
  list[0] = prp1;
  if (count == 2) list[1] = prp2;
  if (count >= 3) {
    // The list starts at PRP2's offset in its page and must end in that page.
    uint64_t offset = prp2 & (PAGE_SIZE - 1);
    if ((offset & 7) != 0 || offset + uint64_t{count - 1} * 8 > PAGE_SIZE) {
      FreePhyAddrList(list);
      return nullptr;
    }
    PVOID page;
    PMDL record;
    if (!NT_SUCCESS(MapPrpPage(prp2, &page, &record))) {
      FreePhyAddrList(list);
      return nullptr;
    }
    memcpy(list + 1, static_cast<uint8_t*>(page) + offset, SIZE_T{count - 1} * 8);
    ReleaseRecord(record);
  }
  return list;
}

TOLVA_API NTSTATUS BuildPhyAddrListFromDmaPool(uint64_t** list, uint32_t count, uint32_t marker,
                                               const uint64_t* pages) {
  // The marker goes into the low bits of page-aligned addresses; marker + 1 is
  // taken in 64 bits, where the largest marker cannot wrap to 0.
  if (count == 0 || !pages || !list || uint64_t{marker} + 1 >= PAGE_SIZE)
    return STATUS_INVALID_PARAMETER;
  uint64_t* out = NewList(count);
  if (!out) return STATUS_INSUFFICIENT_RESOURCES;
  for (uint32_t i = 0; i < count; ++i) out[i] = pages[i] | (uint64_t{marker} + 1);
  *list = out;
  return STATUS_SUCCESS;
}

TOLVA_API void FreePhyAddrList(uint64_t* list) {
  if (list) ExFreePoolWithTag(list, Tag("PAL "));
}

TOLVA_API uint64_t GetPhyAddrByVa(PVOID address) {
  PMDL mdl = IoAllocateMdl(PAGE_ALIGN(address), 1, FALSE, FALSE, nullptr);
  if (!mdl) return 0;
  MmBuildMdlForNonPagedPool(mdl);
  uint64_t phys =
      static_cast<uint64_t>(MmGetMdlPfnArray(mdl)[0]) * PAGE_SIZE + BYTE_OFFSET(address);
  IoFreeMdl(mdl);
  return phys;
}

TOLVA_API NTSTATUS MapMultiPagesToVA(PVOID* address, PMDL* record, const uint64_t* phys,
                                     uint32_t count) {
  if (!address) return STATUS_INVALID_PARAMETER_1;
  if (!record) return STATUS_INVALID_PARAMETER_2;
  if (!phys) return STATUS_INVALID_PARAMETER_3;
  if (count == 0) return STATUS_INVALID_PARAMETER_4;
  if (count > kMaxMappedPages) return STATUS_MEMORY_NOT_ALLOCATED;
  auto* pfns =
      static_cast<uint64_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, SIZE_T{count} * 8, Tag("PFNS")));
  if (!pfns) return STATUS_MEMORY_NOT_ALLOCATED;
  for (uint32_t i = 0; i < count; ++i) pfns[i] = phys[i] / PAGE_SIZE;
  NTSTATUS status = MapFrames(address, record, pfns, count);
  ExFreePoolWithTag(pfns, Tag("PFNS"));
  return status;
}

TOLVA_API NTSTATUS MapMultiPfnToVA(PVOID* address, PMDL* record, const uint64_t* pfns,
                                   uint32_t count) {
  if (!address) return STATUS_INVALID_PARAMETER_1;
  if (!record) return STATUS_INVALID_PARAMETER_2;
  if (!pfns) return STATUS_INVALID_PARAMETER_3;
  if (count == 0) return STATUS_INVALID_PARAMETER_4;
  return MapFrames(address, record, pfns, count);
}

TOLVA_API NTSTATUS MapPrp2ToVA(PVOID* address, PMDL* record, uint64_t prp2) {
  if (!address) return STATUS_INVALID_PARAMETER_1;
  if (!record) return STATUS_INVALID_PARAMETER_2;
  return MapPrpPage(prp2, address, record);
}

TOLVA_API void FreeMappedMdl(PDEVICE_OBJECT device, PMDL record) {
  while (record) {
    PMDL next = record->Next;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
      ReleaseRecord(record);
    } else {
      auto* ctx = static_cast<DeferredRelease*>(
          ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(DeferredRelease), Tag("MWT ")));
      PIO_WORKITEM item = ctx ? IoAllocateWorkItem(device) : nullptr;
      if (!item) {
        if (ctx) ExFreePoolWithTag(ctx, Tag("MWT "));
        Log("Failed to defer the release of a mapping\n");
      } else {
        ctx->record = record;
        ctx->item = item;
        IoQueueWorkItem(item, DeferredReleaseRoutine, NormalWorkQueue, ctx);
      }
    }
    record = next;
  }
}
