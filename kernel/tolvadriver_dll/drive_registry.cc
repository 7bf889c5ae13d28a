// The registry of the NVMe drives (32 slots keyed by pd_qp_id and by NQN),
// the pd_qp_id table, the virtual NVMe controller's registration with its
// poll routine, drive events as target-device custom notifications, and the
// switching of doorbell forwarding per registered drive.

#include "kernel/tolvadriver_dll/drive_registry.h"

#include "kernel/tolvadriver_dll/doorbell_forwarding.h"
#include "kernel/tolvadriver_dll/library_entry.h"
#include "kernel/tolvadriver_dll/pool_tag.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace tolvadrv {
namespace {

struct VirtNvmeRegistration {
  PDEVICE_OBJECT device;
  PDEVICE_OBJECT physical_device;
  PVOID context;
  VirtNvmePollRoutine poll;
  EX_RUNDOWN_REF rundown;
};

volatile LONG g_pd_qp_ids[kMaxPhysicalDrives];
PciNvmeRecord g_registry[kMaxPhysicalDrives];
VirtNvmeRegistration g_virt;

constexpr size_t kEventNqnOffset = 40;
constexpr LONG kNameBufferOffset = 4;

PDEVICE_OBJECT DeviceOf(const PciNvmeRecord& r) {
  return reinterpret_cast<PDEVICE_OBJECT>(r.adapter_fdo);
}

class SlotLock {
 public:
  explicit SlotLock(PciNvmeRecord& slot) {
    KeAcquireInStackQueuedSpinLock(&slot.slot_lock, &handle_);
  }
  ~SlotLock() { KeReleaseInStackQueuedSpinLock(&handle_); }

 private:
  KLOCK_QUEUE_HANDLE handle_;
};

// Length of a text within `limit` bytes.
size_t BoundedLength(const char* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

// Trailing blanks of a NUL-filled text of at most `length` bytes become NUL.
void TrimTrailingBlanks(char* text, size_t length) {
  for (size_t n = BoundedLength(text, length); n > 0 && text[n - 1] == ' '; --n) text[n - 1] = '\0';
}

// A slot counts as a drive's when it holds a device object; call under its lock.
bool Registered(const PciNvmeRecord& slot) {
  return slot.pd_qp_id != -1 && slot.adapter_fdo != 0;
}

// What a lookup found, read while the slot's lock was held: once the lock is
// released the slot may be unregistered or hold another drive, so nothing
// the caller keeps may be read from the slot afterwards.
struct Found {
  PciNvmeRecord* slot = nullptr;
  PDEVICE_OBJECT device = nullptr;
};

// Under the slot's lock: the reference when asked for, and the copy.
Found Take(PciNvmeRecord& slot, bool ref, PciNvmeRecord* copy) {
  if (ref) ObfReferenceObject(DeviceOf(slot));
  if (copy) memcpy(copy, &slot, kStoredRecordSize);
  return Found{&slot, DeviceOf(slot)};
}

// Looks a drive up by id under its slot lock. With `ref` a reference is taken
// on its device object; with `copy` the stored record is copied there.
Found LookupById(int32_t id, bool ref, PciNvmeRecord* copy = nullptr) {
  if (id < 0 || id >= kMaxPhysicalDrives) return {};
  PciNvmeRecord& slot = g_registry[id];
  SlotLock lock(slot);
  if (!Registered(slot)) return {};
  return Take(slot, ref, copy);
}

// The first registered slot whose NQN equals `nqn` once trailing blanks are
// removed from both. A stored NQN that is empty matches nothing.
Found LookupByNqn(const char* nqn, bool ref, PciNvmeRecord* copy = nullptr) {
  if (!nqn) return {};
  auto* key = static_cast<char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kNqnLength + 1, Tag("SNQN")));
  auto* stored =
      static_cast<char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kNqnLength + 1, Tag("SNQN")));
  if (!key || !stored) {
    Log("allocate buffer for query nqn failed. src nqn=%.*s\n", static_cast<int>(kNqnLength), nqn);
    if (key) ExFreePoolWithTag(key, Tag("SNQN"));
    if (stored) ExFreePoolWithTag(stored, Tag("SNQN"));
    return {};
  }
  memcpy(key, nqn, BoundedLength(nqn, kNqnLength));
  TrimTrailingBlanks(key, kNqnLength);
  size_t key_length = strlen(key);
  Found found;
  for (int i = 0; i < kMaxPhysicalDrives && !found.slot; ++i) {
    PciNvmeRecord& slot = g_registry[i];
    SlotLock lock(slot);
    if (!Registered(slot)) continue;
    RtlZeroMemory(stored, kNqnLength + 1);
    memcpy(stored, slot.nqn, BoundedLength(slot.nqn, kNqnLength));
    TrimTrailingBlanks(stored, kNqnLength);
    size_t stored_length = strlen(stored);
    if (stored_length == 0 || stored_length != key_length || memcmp(stored, key, key_length) != 0)
      continue;
    found = Take(slot, ref, copy);
  }
  ExFreePoolWithTag(key, Tag("SNQN"));
  ExFreePoolWithTag(stored, Tag("SNQN"));
  return found;
}

void ReportEvent(uint32_t type, const char* nqn) {
  if (!g_virt.device || !g_virt.physical_device) return;
  auto* record = static_cast<uint8_t*>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, kKernelEventRecordSize, Tag("NOTI")));
  if (!record) {
    Log("Failed to allocate memory for notification\n");
    return;
  }
  auto* n = reinterpret_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(record);
  n->Version = 1;
  n->Size = kKernelEventRecordSize;
  n->Event = KernelEventGuid;
  n->FileObject = nullptr;
  n->NameBufferOffset = kNameBufferOffset;
  memcpy(record + offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer), &type,
         sizeof(type));
  if (nqn) memcpy(record + kEventNqnOffset, nqn, kNqnLength);
  IoReportTargetDeviceChangeAsynchronous(g_virt.physical_device, record, nullptr, nullptr);
  ExFreePoolWithTag(record, Tag("NOTI"));
}

NTSTATUS SetForceKmem(PciNvmeRecord* slot, bool set) {
  slot->force_kmem =
      set ? static_cast<uint16_t>(slot->force_kmem_default | 1) : slot->force_kmem_default;
  return STATUS_SUCCESS;
}

}  // namespace

void InitRegistry() {
  for (int i = 0; i < kMaxPhysicalDrives; ++i) {
    g_pd_qp_ids[i] = 0;
    RtlZeroMemory(&g_registry[i], sizeof(PciNvmeRecord));
    g_registry[i].pd_qp_id = -1;
    KeInitializeSpinLock(&g_registry[i].slot_lock);
  }
  RtlZeroMemory(&g_virt, sizeof(g_virt));
  // Run down from the start, as after an unregistration: until a registration
  // makes it usable no poll call can hold it, so the re-initialisation there
  // never discards a holder's count.
  ExInitializeRundownProtection(&g_virt.rundown);
  ExWaitForRundownProtectionRelease(&g_virt.rundown);
}

bool FindDriveRange(uint64_t address, uint64_t length, uint64_t* kaddr) {
  for (const PciNvmeRecord& slot : g_registry) {
    if (slot.pd_qp_id < 0) continue;
    if (address == slot.bar_paddr && length == slot.bar_len && slot.bar_len != 0) {
      *kaddr = slot.bar_vaddr;
      return true;
    }
    if (address == slot.db_paddr && length == 4096 && slot.db_paddr != 0) {
      *kaddr = slot.db_vaddr;
      return true;
    }
  }
  return false;
}

}  // namespace tolvadrv

using namespace tolvadrv;

TOLVA_API int32_t tolva_alloc_pd_qp_id() {
  for (int i = 0; i < kMaxPhysicalDrives; ++i) {
    if (g_pd_qp_ids[i] == 0 && InterlockedCompareExchange(&g_pd_qp_ids[i], 1, 0) == 0) return i;
  }
  return -1;
}

TOLVA_API int32_t tolva_free_pd_qp_id(int32_t id) {
  if (id >= 0 && id < kMaxPhysicalDrives && InterlockedCompareExchange(&g_pd_qp_ids[id], 0, 1) == 1)
    return 1;
  Log("PD(%d) is not used but require to free this PD.\n", id);
  return 0;
}

TOLVA_API void tolva_register_pci_nvme(const PciNvmeRecord* record, uint8_t notify) {
  if (!record) return;
  int32_t id = record->pd_qp_id;
  // Only an id handed out by tolva_alloc_pd_qp_id names a slot.
  if (id < 0 || id >= kMaxPhysicalDrives || g_pd_qp_ids[id] != 1) {
    Log("PD(%d) is not allocated, registration refused.\n", id);
    return;
  }
  PciNvmeRecord& slot = g_registry[id];
  PDEVICE_OBJECT previous = nullptr;
  bool forwarded = false;
  char nqn[kNqnLength];
  {
    SlotLock lock(slot);
    if (slot.pd_qp_id != -1) previous = DeviceOf(slot);
    forwarded = Registered(slot) && slot.dbl_fwd_active;
    memcpy(&slot, record, kStoredRecordSize);
    TrimTrailingBlanks(slot.nqn, kNqnLength);
    if (DeviceOf(slot)) ObfReferenceObject(DeviceOf(slot));
    memcpy(nqn, slot.nqn, kNqnLength);
  }
  // A second registration of the same slot replaces the first and its
  // reference; forwarding to the first one's doorbells ends.
  if (forwarded) StopForwarding(static_cast<uint32_t>(id));
  if (previous) ObfDereferenceObject(previous);
  if (notify) ReportEvent(PD_ADDED, nqn);
}

TOLVA_API void tolva_unregister_pci_nvme(int32_t id, uint8_t notify) {
  if (id < 0 || id >= kMaxPhysicalDrives) return;
  PciNvmeRecord& slot = g_registry[id];
  if (slot.pd_qp_id == -1) return;
  if (notify) {
    char nqn[kNqnLength];
    memcpy(nqn, slot.nqn, kNqnLength);
    ReportEvent(PD_REMOVED, nqn);
  }
  // The slot is freed before forwarding stops, so forwarding cannot start
  // again in between; the doorbells stay the caller's until this returns.
  PDEVICE_OBJECT device;
  bool forwarded;
  {
    SlotLock lock(slot);
    device = DeviceOf(slot);
    forwarded = Registered(slot) && slot.dbl_fwd_active;
    slot.dbl_fwd_active = 0;
    slot.pd_qp_id = -1;
    slot.adapter_fdo = 0;
    slot.nqn[0] = '\0';
  }
  if (forwarded) StopForwarding(static_cast<uint32_t>(id));
  if (device) ObfDereferenceObject(device);
}

// The copy is made under the slot's lock, with the reference, so that it
// names the device object the caller holds a reference on.
TOLVA_API int32_t tolva_query_pci_nvme(const char* nqn, PciNvmeRecord* record) {
  if (!record) return -22;
  return LookupByNqn(nqn, true, record).slot ? 0 : -2;
}

TOLVA_API int32_t tolva_query_pci_nvme_by_id(int32_t id, PciNvmeRecord* record) {
  if (!record) return -22;
  return LookupById(id, true, record).slot ? 0 : -22;
}

TOLVA_API void tolva_release_pci_nvme(const PciNvmeRecord* record) {
  if (record && record->adapter_fdo)
    ObfDereferenceObject(reinterpret_cast<PDEVICE_OBJECT>(record->adapter_fdo));
}

TOLVA_API PDEVICE_OBJECT tolva_get_pd_object(const char* nqn) {
  return LookupByNqn(nqn, true).device;
}

TOLVA_API PDEVICE_OBJECT tolva_get_pd_object_by_id(int32_t id) {
  if (id < 0 || id >= kMaxPhysicalDrives || g_pd_qp_ids[id] != 1) return nullptr;
  return LookupById(id, true).device;
}

TOLVA_API LONG_PTR RefPciNvmeDevObj(PDEVICE_OBJECT device) {
  return device ? ObfReferenceObject(device) : 0;
}
TOLVA_API LONG_PTR DeRefPciNvmeDevObj(PDEVICE_OBJECT device) {
  return device ? ObfDereferenceObject(device) : 0;
}
TOLVA_API LONG_PTR tolva_release_pd_object(PDEVICE_OBJECT device) {
  return DeRefPciNvmeDevObj(device);
}

static NTSTATUS ForceKmemByNqn(const char* nqn, bool set) {
  Found found = LookupByNqn(nqn, true);
  if (!found.slot) return STATUS_DEVICE_NOT_READY;
  SetForceKmem(found.slot, set);
  ObfDereferenceObject(found.device);
  return STATUS_SUCCESS;
}

static NTSTATUS ForceKmemById(int32_t id, bool set) {
  if (id < 0 || id >= kMaxPhysicalDrives) return STATUS_INVALID_PARAMETER;
  if (g_registry[id].pd_qp_id < 0) return STATUS_DEVICE_NOT_READY;
  return SetForceKmem(&g_registry[id], set);
}

TOLVA_API NTSTATUS NvmeDevSetForceKmem(const char* nqn) {
  return ForceKmemByNqn(nqn, true);
}
TOLVA_API NTSTATUS NvmeDevUnsetForceKmem(const char* nqn) {
  return ForceKmemByNqn(nqn, false);
}
TOLVA_API NTSTATUS NvmeDevSetForceKmemByID(int32_t id) {
  return ForceKmemById(id, true);
}
TOLVA_API NTSTATUS NvmeDevUnsetForceKmemByID(int32_t id) {
  return ForceKmemById(id, false);
}

TOLVA_API PVOID GetTolvaNvmeHbaExt(PDEVICE_OBJECT device) {
  if (!device) return nullptr;
  for (int i = 0; i < kMaxPhysicalDrives; ++i) {
    PciNvmeRecord& slot = g_registry[i];
    SlotLock lock(slot);
    if (slot.pd_qp_id != -1 && DeviceOf(slot) == device)
      return reinterpret_cast<PVOID>(slot.hba_ext);
  }
  return nullptr;
}

TOLVA_API BOOLEAN tolva_notify_pd_arrived(PDEVICE_OBJECT device) {
  if (!device) return FALSE;
  for (int i = 0; i < kMaxPhysicalDrives; ++i) {
    PciNvmeRecord& slot = g_registry[i];
    if (slot.pd_qp_id == -1 || DeviceOf(slot) != device) continue;
    auto* nqn = static_cast<char*>(ExAllocatePool2(POOL_FLAG_PAGED, kNqnLength + 1, Tag("CPPM")));
    if (!nqn) return FALSE;
    memcpy(nqn, slot.nqn, kNqnLength);
    TrimTrailingBlanks(nqn, kNqnLength);
    ReportEvent(PD_ADDED, nqn);
    ExFreePoolWithTag(nqn, Tag("CPPM"));
    return TRUE;
  }
  return FALSE;
}

TOLVA_API NTSTATUS RegisterVirtNvme(PDEVICE_OBJECT device, PDEVICE_OBJECT physical_device,
                                    PVOID context, VirtNvmePollRoutine poll) {
  if (!device || !physical_device || !context || !poll) return STATUS_INVALID_PARAMETER;
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_virt.device), device,
                                        nullptr)) {
    return STATUS_ALREADY_REGISTERED;
  }
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_virt.poll),
                                        reinterpret_cast<PVOID>(poll), nullptr)) {
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_virt.device), nullptr);
    return STATUS_ALREADY_REGISTERED;
  }
  g_virt.context = context;
  g_virt.physical_device = physical_device;
  ExReInitializeRundownProtection(&g_virt.rundown);
  return STATUS_SUCCESS;
}

TOLVA_API NTSTATUS UnregisterVirtNvme(PDEVICE_OBJECT device) {
  if (!device ||
      InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_virt.device), nullptr,
                                        device) != device) {
    return STATUS_INVALID_DEVICE_OBJECT_PARAMETER;
  }
  for (uint32_t id = 0; id < kMaxPhysicalDrives; ++id) DblFw_RemovePd(id);
  CheckForwardingGuards();
  // A poll call in progress still reads the context: it goes only once the
  // last such call has returned. The poll routine goes last, since a
  // registration is refused while it is set: one that got in during the wait
  // would re-initialise the rundown under the calls being waited for.
  ExWaitForRundownProtectionRelease(&g_virt.rundown);
  g_virt.context = nullptr;
  g_virt.physical_device = nullptr;
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_virt.poll), nullptr);
  return STATUS_SUCCESS;
}

TOLVA_API PDEVICE_OBJECT GetVirtNvmeDevObj() {
  return g_virt.device;
}

TOLVA_API void NotifyVirtNvmePollDg(uint32_t drive_group, uint16_t command_id) {
  if (!g_virt.device || !g_virt.poll || command_id == 0xFFFF) return;
  if (!ExAcquireRundownProtection(&g_virt.rundown)) return;
  VirtNvmePollRoutine poll = g_virt.poll;
  if (poll) poll(g_virt.context, drive_group, command_id);
  ExReleaseRundownProtection(&g_virt.rundown);
}

TOLVA_API void tolva_send_event(uint32_t type, const char* nqn) {
  // The NQN buffer is 223 bytes; copy through a zeroed one so a shorter
  // text from the caller is never read past its end.
  char text[kNqnLength] = {};
  if (nqn) memcpy(text, nqn, BoundedLength(nqn, kNqnLength));
  ReportEvent(type, text);
}

TOLVA_API void tolva_send_ctlr_event() {
  char empty[kNqnLength] = {};
  ReportEvent(CTLR_EVENT, empty);
}

// Forwarding is switched under the drive's slot lock, so it cannot start for
// a drive whose unregistration has begun; it is stopped outside the lock,
// since stopping waits for a pass in progress.
TOLVA_API NTSTATUS DblFw_AddPd(uint32_t id, uint32_t queue_count) {
  if (id >= kMaxPhysicalDrives) return STATUS_DEVICE_NOT_CONNECTED;
  PciNvmeRecord& slot = g_registry[id];
  SlotLock lock(slot);
  if (!Registered(slot)) return STATUS_DEVICE_NOT_CONNECTED;
  // Refuse before claiming the forwarding slot, so a refusal leaves nothing behind.
  if (slot.db_stride != 4) return STATUS_DATATYPE_MISALIGNMENT_ERROR;
  // Queue 1 and the GPU queues 2..count+1: no more than the drive has.
  if (slot.gpu_queue_count < 0 || queue_count > static_cast<uint32_t>(slot.gpu_queue_count) ||
      queue_count + 1 >= kShadowQueues) {
    return STATUS_INVALID_PARAMETER;
  }
  ForwardedDrive drive{reinterpret_cast<uint8_t*>(tolva_blk_get_dbs_vaddr(id)),
                       reinterpret_cast<uint8_t*>(slot.db_vaddr), slot.db_stride, queue_count + 1};
  // A drive already forwarded keeps the queue range of its first call.
  if (StartForwarding(id, drive)) slot.dbl_fwd_active = 1;
  return STATUS_SUCCESS;
}

TOLVA_API void DblFw_RemovePd(uint32_t id) {
  if (id >= kMaxPhysicalDrives) return;
  PciNvmeRecord& slot = g_registry[id];
  bool forwarded;
  {
    SlotLock lock(slot);
    forwarded = Registered(slot) && slot.dbl_fwd_active;
    slot.dbl_fwd_active = 0;
  }
  if (forwarded) StopForwarding(id);
}
