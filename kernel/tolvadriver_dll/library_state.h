// State of the library shared by its parts: the page resources, the two
// address tables, the id table, the drive registry, the virtual NVMe
// registration and the doorbell-forwarding slots.

#ifndef TOLVA_KERNEL_TOLVADRIVER_DLL_LIBRARY_STATE_H_
#define TOLVA_KERNEL_TOLVADRIVER_DLL_LIBRARY_STATE_H_

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace tolvadrv {

constexpr uint32_t kPage = 4096;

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
static_assert(sizeof(PagePool) <= kPage);

struct TolvaPageRes {
  DmaPoolDescription desc;
  PMDL kern_mdl[kMaxNumaNodes];
  PMDL gpu_mdl[kMaxNumaNodes];
  PagePool* page_pools[kMaxNumaNodes];
};

struct VirtNvmeRegistration {
  PDEVICE_OBJECT device;
  PDEVICE_OBJECT physical_device;
  PVOID context;
  VirtNvmePollRoutine poll;
  EX_RUNDOWN_REF rundown;
};

constexpr int kShadowQueues = 512;  // queue indexes of one shadow doorbell page
struct DblInfo {
  volatile LONG pd_qp_id;
  volatile LONG state;
  uint16_t db_stride;
  uint32_t first_queue;
  uint32_t last_queue;
  uint8_t* shadow_page;
  uint8_t* doorbells;
  uint32_t last_tail[kShadowQueues];
  uint32_t last_head[kShadowQueues];
  uint32_t guard;
};
enum DblState : LONG { kDblFree = 0, kDblSettingUp = 1, kDblRemoving = 2, kDblActive = 3 };
constexpr uint32_t kDblGuard = 0xDB1F0A7Du;

extern volatile LONG g_once;
extern TolvaPageRes g_page_res;
extern uint64_t g_mem_kaddrs[kMemTableEntries];
extern uint64_t g_mem_paddrs[kMemTableEntries];
extern volatile LONG g_pd_qp_ids[kMaxPhysicalDrives];
extern PciNvmeRecord g_registry[kMaxPhysicalDrives];
extern VirtNvmeRegistration g_virt;
extern DblInfo g_dbl[kMaxPhysicalDrives];

// Prints "[TOLVA Error]" and then the message, as two debug prints.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline uint32_t Tag(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

// Set-up and tear-down steps of the library that live in other files.
void InitRegistry();
void InitDoorbellForwarding();
void InitMappings();
void ReleaseAllMappings();
// Looks a drive up by id under its slot lock; the slot or null. With `ref`
// a reference is taken on its device object.
PciNvmeRecord* LookupById(int32_t id, bool ref);
// Trailing blanks of a NUL-filled text of at most `length` bytes become NUL.
void TrimTrailingBlanks(char* text, size_t length);

}  // namespace tolvadrv

#endif  // TOLVA_KERNEL_TOLVADRIVER_DLL_LIBRARY_STATE_H_
