// Memory services: pool allocation with tags, contiguous and node-aware page
// allocation, physical addresses, memory descriptor lists (MDLs) and their
// mappings into system space and into the calling process, and reserved
// system address ranges.
//
// Physical memory is simulated: every physical address handed out here can be
// translated back by the simulated devices (sim::PhysicalMemory).

#ifndef TOLVA_SIM_INCLUDE_WDK_MM_H_
#define TOLVA_SIM_INCLUDE_WDK_MM_H_

#include <cstring>

#include "wdk/nt_types.h"

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

// ExAllocatePool2 flags.
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
#define MdlMappingNoWrite 0x80000000u
#define MdlMappingNoExecute 0x40000000u

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

// MmAllocateNodePagesForMdlEx flags.
#define MM_DONT_ZERO_ALLOCATION 0x00000001
#define MM_ALLOCATE_FROM_LOCAL_NODE_ONLY 0x00000002
#define MM_ALLOCATE_FULLY_REQUIRED 0x00000004

#define MM_ANY_NODE_OK 0x80000000

// Page protections of MmAllocateContiguousNodeMemory.
#define PAGE_READWRITE 0x04
#define PAGE_NOCACHE 0x200
#define PAGE_WRITECOMBINE 0x400

// The memory descriptor list; the page frame numbers follow the header.
struct MDL {
  MDL* Next;
  CSHORT Size;  // header plus page frame array, bytes
  CSHORT MdlFlags;
  USHORT AllocationProcessorNumber;
  USHORT Reserved;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  PVOID StartVa;  // page-aligned start of the described range
  ULONG ByteCount;
  ULONG ByteOffset;
};
typedef MDL* PMDL;
static_assert(sizeof(MDL) == 48, "MDL header layout");

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_IO_SPACE 0x0800

#define BYTE_OFFSET(va) (static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(va) (reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(va) & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1)))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, size) \
  ((BYTE_OFFSET(va) + static_cast<ULONG_PTR>(size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT)

inline PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl) { return reinterpret_cast<PPFN_NUMBER>(mdl + 1); }
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(PMDL mdl) { return mdl->ByteOffset; }
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) {
  return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(mdl->StartVa) + mdl->ByteOffset);
}
inline SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length) {
  return sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(base, length) * sizeof(PFN_NUMBER);
}
inline void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length) {
  mdl->Next = nullptr;
  mdl->Size = static_cast<CSHORT>(MmSizeOfMdl(base, length));
  mdl->MdlFlags = 0;
  mdl->Process = nullptr;
  mdl->MappedSystemVa = nullptr;
  mdl->StartVa = PAGE_ALIGN(base);
  mdl->ByteCount = static_cast<ULONG>(length);
  mdl->ByteOffset = BYTE_OFFSET(base);
}

extern "C" {

// Pool. Every allocation is kept with its tag until it is freed
// (sim::Pool counts live allocations per tag).
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T size, ULONG tag);
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

// Physically contiguous memory mapped into system space.
PVOID MmAllocateContiguousNodeMemory(SIZE_T size, PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest,
                                     PHYSICAL_ADDRESS boundary, ULONG protect, ULONG preferred_node);
PVOID MmAllocateContiguousMemory(SIZE_T size, PHYSICAL_ADDRESS highest);
void MmFreeContiguousMemory(PVOID base);
// 0 for an address that is not backed by simulated physical memory.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base);

// Physical pages described by an MDL (not mapped). Free the pages with
// MmFreePagesFromMdl and then the MDL itself with ExFreePool.
PMDL MmAllocateNodePagesForMdlEx(PHYSICAL_ADDRESS low, PHYSICAL_ADDRESS high, PHYSICAL_ADDRESS skip,
                                 SIZE_T total_bytes, MEMORY_CACHING_TYPE cache_type, ULONG ideal_node,
                                 ULONG flags);
void MmFreePagesFromMdl(PMDL mdl);

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary_buffer, BOOLEAN charge_quota, struct IRP* irp);
void IoFreeMdl(PMDL mdl);
// Fills the page frames of an MDL over system memory that is always resident.
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Checks and locks the pages; a failure is raised as sim::KernelException
// (STATUS_ACCESS_VIOLATION for an address outside the probed mode's space).
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE access_mode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);

// Maps an MDL into system space (KernelMode) or into the calling process
// (UserMode). A failed user mapping is raised as sim::KernelException unless
// bug_check_on_failure is FALSE, in which case the result is null.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE access_mode, MEMORY_CACHING_TYPE cache_type,
                                   PVOID requested_address, ULONG bug_check_on_failure, ULONG priority);
void MmUnmapLockedPages(PVOID base, PMDL mdl);
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

// Reserved system address ranges.
PVOID MmAllocateMappingAddress(SIZE_T size, ULONG tag);
void MmFreeMappingAddress(PVOID base, ULONG tag);
PVOID MmMapLockedPagesWithReservedMapping(PVOID mapping_address, ULONG tag, PMDL mdl,
                                          MEMORY_CACHING_TYPE cache_type);
void MmUnmapReservedMapping(PVOID base, ULONG tag, PMDL mdl);

// Probes of user buffers; raise sim::KernelException on failure.
void ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
void ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);

}  // extern "C"

#endif  // TOLVA_SIM_INCLUDE_WDK_MM_H_
