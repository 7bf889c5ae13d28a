// Exports of the kernel library that owns the memory shared between the
// kernel, the RAID engine and the GPU: DMA page pools per NUMA node, NVMe
// queue buffers, doorbell pages and the GPU IPC page; the registry of up to
// 32 NVMe drives; drive events; the virtual NVMe controller's registration;
// doorbell forwarding; mappings into the calling process; physical address
// lists. Importers: the NVMe miniport and the virtual NVMe controller driver.

#ifndef TOLVA_KERNEL_TOLVADRIVER_DLL_TOLVADRIVER_DLL_H_
#define TOLVA_KERNEL_TOLVADRIVER_DLL_TOLVADRIVER_DLL_H_

#include "wdk/wdm.h"

#ifdef TOLVADRIVER_DLL_BUILD
#define TOLVA_API DRIVER_EXPORT
#else
#define TOLVA_API extern "C"
#endif

constexpr int kMaxPhysicalDrives = 32;
constexpr int kMaxVirtualControllers = 4;
constexpr int kDriveQueues = 65;     // queue ids 1..65 per drive
constexpr int kVirtualQueues = 128;  // queue ids 1..128 per virtual controller
constexpr int kMaxNumaNodes = 128;
constexpr size_t kNqnLength = 223;
constexpr size_t kDmaPoolDescriptionSize = 4264;
constexpr size_t kMemTableEntries = 5480;

// Sizes of the shared buffers.
constexpr size_t kIpcPageSize = 4096;
constexpr size_t kDriveSqSize = 32768;
constexpr size_t kDriveCqSize = 8192;
constexpr size_t kVirtualSqSize = 65536;
constexpr size_t kVirtualCqSize = 16384;
constexpr size_t kDoorbellPageSize = 4096;

// Entries of the address tables (tolva_get_dma_prealloc).
constexpr size_t kIpcEntry = 0;
constexpr size_t kVirtualSqEntry = 1;
constexpr size_t kVirtualCqEntry = 513;
constexpr size_t kDriveSqEntry = 1025;
constexpr size_t kDriveCqEntry = 3105;
constexpr size_t kDriveDoorbellEntry = 5185;
constexpr size_t kVirtualDoorbellEntry = 5217;
constexpr size_t kUsedEntries = 5221;

// The description of the DMA pools that tolva_get_dma_pool copies out.
struct DmaPoolDescription {
  uint32_t node_count;
  uint32_t kern_pool_pages;
  uint32_t gpu_pool_pages;
  uint32_t kern_pool_total_pages;
  uint32_t gpu_pool_total_pages;
  uint32_t pool_capacity;
  uint32_t gpu_area1_pages;
  uint32_t gpu_area2_pages;
  uint32_t gpu_area3_pages;
  uint8_t node_ids[kMaxNumaNodes];
  uint32_t reserved;
  uint64_t kern_pool_kaddr[kMaxNumaNodes];  // indexed by node number
  uint64_t gpu_pool_kaddr[kMaxNumaNodes];
  uint64_t kern_pool_paddr_table[kMaxNumaNodes];
  uint64_t gpu_pool_paddr_table[kMaxNumaNodes];
};
static_assert(sizeof(DmaPoolDescription) == kDmaPoolDescriptionSize);
static_assert(offsetof(DmaPoolDescription, node_ids) == 36);
static_assert(offsetof(DmaPoolDescription, kern_pool_kaddr) == 168);
static_assert(offsetof(DmaPoolDescription, gpu_pool_paddr_table) == 3240);

// A drive as the miniport registers it. The library keeps the first 440
// bytes; `slot_lock` is the lock of the drive's registry slot.
struct PciNvmeRecord {
  uint64_t bar_paddr;
  uint64_t bar_len;
  uint64_t usable_sectors;
  int32_t pd_qp_id;
  int32_t gpu_queue_count;
  uint16_t db_stride;
  uint16_t force_kmem;
  uint16_t io_qdepth_shift;
  uint16_t max_xfer_pages;
  uint16_t lba_shift;
  uint16_t mpsmin;
  uint8_t reserved44[32];
  char nqn[kNqnLength];
  char model[40];
  char serial[20];
  char firmware[8];
  uint8_t reserved367;
  int32_t cmd_timeout_ms;
  uint32_t nsid;
  uint8_t present;
  uint8_t reserved377[7];
  uint64_t adapter_fdo;  // PDEVICE_OBJECT
  uint64_t bar_vaddr;
  uint64_t db_paddr;
  uint64_t db_vaddr;
  uint8_t dbl_fwd_active;
  uint8_t force_kmem_default;
  uint16_t numa_node;
  uint8_t reserved420[4];
  uint64_t fdo_extension;
  uint64_t hba_ext;
  KSPIN_LOCK slot_lock;
};
constexpr size_t kStoredRecordSize = 440;
static_assert(sizeof(PciNvmeRecord) == 448);
static_assert(offsetof(PciNvmeRecord, nqn) == 76);
static_assert(offsetof(PciNvmeRecord, cmd_timeout_ms) == 368);
static_assert(offsetof(PciNvmeRecord, adapter_fdo) == 384);
static_assert(offsetof(PciNvmeRecord, dbl_fwd_active) == 416);
static_assert(offsetof(PciNvmeRecord, hba_ext) == 432);
static_assert(offsetof(PciNvmeRecord, slot_lock) == kStoredRecordSize);

// Key, mapped address and length of a range mapped into the calling process.
struct MapAddressRequest {
  uint64_t address;
  uint64_t user_address;
  uint64_t length;
};
static_assert(sizeof(MapAddressRequest) == 24);

enum KernelEventType : uint32_t {
  PD_ADDED = 0,
  PD_REMOVED = 1,
  PD_RESET = 2,
  PD_ERROR = 3,
  CTLR_EVENT = 4
};
// {9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}
inline constexpr GUID KernelEventGuid = {
    0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};
constexpr size_t kKernelEventRecordSize = 269;

typedef void (*VirtNvmePollRoutine)(PVOID context, uint32_t drive_group, uint16_t command_id);

// Load and shared memory.
TOLVA_API NTSTATUS DllInitialize(PUNICODE_STRING registry_path);
TOLVA_API NTSTATUS DllUnload();
TOLVA_API NTSTATUS tolva_get_dma_pool(void* buffer);
TOLVA_API NTSTATUS tolva_get_dma_prealloc(void* buffer);
TOLVA_API uint64_t tolva_get_ctlr_status_vaddr();
TOLVA_API uint64_t tolva_pci_get_sq_vaddr(uint32_t pd_qp_id, uint32_t queue_id);
TOLVA_API uint64_t tolva_pci_get_sq_paddr(uint32_t pd_qp_id, uint32_t queue_id);
TOLVA_API uint64_t tolva_pci_get_cq_vaddr(uint32_t pd_qp_id, uint32_t queue_id);
TOLVA_API uint64_t tolva_pci_get_cq_paddr(uint32_t pd_qp_id, uint32_t queue_id);
TOLVA_API uint64_t tolva_vir_get_sq_vaddr(uint32_t controller, uint32_t queue_id);
TOLVA_API uint64_t tolva_vir_get_sq_paddr(uint32_t controller, uint32_t queue_id);
TOLVA_API uint64_t tolva_vir_get_cq_vaddr(uint32_t controller, uint32_t queue_id);
TOLVA_API uint64_t tolva_vir_get_cq_paddr(uint32_t controller, uint32_t queue_id);
TOLVA_API uint64_t tolva_blk_get_dbs_vaddr(uint32_t pd_qp_id);
TOLVA_API uint64_t tolva_vir_get_dbs_vaddr(uint32_t controller);

// Page pools.
TOLVA_API NTSTATUS AcquireSharedDmaPoolPage(int32_t node, uint32_t count, uint64_t* pages);
TOLVA_API void ReleaseSharedDmaPoolPage(int32_t node, uint32_t count, uint64_t* pages);
TOLVA_API NTSTATUS tolva_alloc_pages(int32_t node, uint32_t count, uint64_t* pages);
TOLVA_API void tolva_free_pages(int32_t node, uint32_t count, uint64_t* pages);

// Drive registry, ids, virtual NVMe registration and events.
TOLVA_API int32_t tolva_alloc_pd_qp_id();
TOLVA_API int32_t tolva_free_pd_qp_id(int32_t id);
TOLVA_API void tolva_register_pci_nvme(const PciNvmeRecord* record, uint8_t notify);
TOLVA_API void tolva_unregister_pci_nvme(int32_t pd_qp_id, uint8_t notify);
TOLVA_API int32_t tolva_query_pci_nvme(const char* nqn, PciNvmeRecord* record);
TOLVA_API int32_t tolva_query_pci_nvme_by_id(int32_t pd_qp_id, PciNvmeRecord* record);
TOLVA_API void tolva_release_pci_nvme(const PciNvmeRecord* record);
TOLVA_API PDEVICE_OBJECT tolva_get_pd_object(const char* nqn);
TOLVA_API PDEVICE_OBJECT tolva_get_pd_object_by_id(int32_t pd_qp_id);
TOLVA_API LONG_PTR RefPciNvmeDevObj(PDEVICE_OBJECT device);
TOLVA_API LONG_PTR DeRefPciNvmeDevObj(PDEVICE_OBJECT device);
TOLVA_API LONG_PTR tolva_release_pd_object(PDEVICE_OBJECT device);
TOLVA_API NTSTATUS NvmeDevSetForceKmem(const char* nqn);
TOLVA_API NTSTATUS NvmeDevUnsetForceKmem(const char* nqn);
TOLVA_API NTSTATUS NvmeDevSetForceKmemByID(int32_t pd_qp_id);
TOLVA_API NTSTATUS NvmeDevUnsetForceKmemByID(int32_t pd_qp_id);
TOLVA_API PVOID GetTolvaNvmeHbaExt(PDEVICE_OBJECT device);
TOLVA_API BOOLEAN tolva_notify_pd_arrived(PDEVICE_OBJECT device);
TOLVA_API NTSTATUS RegisterVirtNvme(PDEVICE_OBJECT device, PDEVICE_OBJECT physical_device,
                                    PVOID context, VirtNvmePollRoutine poll);
TOLVA_API NTSTATUS UnregisterVirtNvme(PDEVICE_OBJECT device);
TOLVA_API PDEVICE_OBJECT GetVirtNvmeDevObj();
TOLVA_API void NotifyVirtNvmePollDg(uint32_t drive_group, uint16_t command_id);
TOLVA_API void tolva_send_event(uint32_t type, const char* nqn);
TOLVA_API void tolva_send_ctlr_event();

// Doorbell forwarding.
TOLVA_API NTSTATUS DblFw_AddPd(uint32_t pd_qp_id, uint32_t queue_count);
TOLVA_API void DblFw_RemovePd(uint32_t pd_qp_id);
TOLVA_API void DblFw_DoForward(uint8_t force);

// Mappings and physical address lists.
TOLVA_API NTSTATUS tolva_map_address(MapAddressRequest* request);
TOLVA_API NTSTATUS tolva_unmap_address(MapAddressRequest* request);
TOLVA_API PMDL MapUserVaToSystemVa(PVOID user_address, uint32_t length);
TOLVA_API void UnMapUserVaMdl(PMDL mdl);
TOLVA_API NTSTATUS BuildPhyAddrListByVa(uint64_t** list, PVOID address, uint32_t count);
TOLVA_API uint64_t* BuildPhyAddrListByPrp(uint64_t prp1, uint64_t prp2, uint32_t count);
TOLVA_API NTSTATUS BuildPhyAddrListFromDmaPool(uint64_t** list, uint32_t count, uint32_t marker,
                                               const uint64_t* pages);
TOLVA_API void FreePhyAddrList(uint64_t* list);
TOLVA_API uint64_t GetPhyAddrByVa(PVOID address);
TOLVA_API NTSTATUS MapMultiPagesToVA(PVOID* address, PMDL* record, const uint64_t* phys,
                                     uint32_t count);
TOLVA_API NTSTATUS MapMultiPfnToVA(PVOID* address, PMDL* record, const uint64_t* pfns,
                                   uint32_t count);
TOLVA_API NTSTATUS MapPrp2ToVA(PVOID* address, PMDL* record, uint64_t prp2);
TOLVA_API void FreeMappedMdl(PDEVICE_OBJECT device, PMDL record);

#endif  // TOLVA_KERNEL_TOLVADRIVER_DLL_TOLVADRIVER_DLL_H_
