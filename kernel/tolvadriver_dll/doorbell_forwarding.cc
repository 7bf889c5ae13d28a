// Doorbell forwarding: values that submitters write into a drive's shadow
// doorbell page are copied to the drive's real doorbell registers, each only
// when it changed since the last write.

#include "kernel/tolvadriver_dll/library_state.h"

namespace tolvadrv {

DblInfo g_dbl[kMaxPhysicalDrives];

namespace {

void ForwardSlot(DblInfo& slot, bool force) {
  if (!force && slot.state != kDblActive) return;
  // A slot without a registered drive has no pages to read or write.
  if (slot.pd_qp_id == -1 || !slot.shadow_page || !slot.doorbells || !LookupById(slot.pd_qp_id, false)) return;
  uint32_t last = slot.last_queue < kShadowQueues ? slot.last_queue : kShadowQueues - 1;
  for (uint32_t q = slot.first_queue; q <= last; ++q) {
    auto* shadow = reinterpret_cast<volatile uint32_t*>(slot.shadow_page + 8 * q);
    uint32_t tail = shadow[0];
    uint32_t head = shadow[1];
    if (tail != slot.last_tail[q]) {
      slot.last_tail[q] = tail;
      *reinterpret_cast<volatile uint32_t*>(slot.doorbells + 2 * q * slot.db_stride) = tail;
    }
    if (head != slot.last_head[q]) {
      slot.last_head[q] = head;
      *reinterpret_cast<volatile uint32_t*>(slot.doorbells + (2 * q + 1) * slot.db_stride) = head;
    }
  }
}

}  // namespace

void InitDoorbellForwarding() {
  for (DblInfo& slot : g_dbl) {
    RtlZeroMemory(&slot, sizeof(slot));
    slot.pd_qp_id = -1;
  }
}

}  // namespace tolvadrv

using namespace tolvadrv;

TOLVA_API NTSTATUS DblFw_AddPd(uint32_t id, uint32_t queue_count) {
  if (id >= kMaxPhysicalDrives) return STATUS_DEVICE_NOT_CONNECTED;
  PciNvmeRecord* drive = LookupById(static_cast<int32_t>(id), false);
  if (!drive) return STATUS_DEVICE_NOT_CONNECTED;
  // Refuse before claiming the slot, so a refusal leaves nothing behind.
  if (drive->db_stride != 4) return STATUS_DATATYPE_MISALIGNMENT_ERROR;
  // Queue 1 and the GPU queues 2..count+1: no more than the drive has.
  if (drive->gpu_queue_count < 0 || queue_count > static_cast<uint32_t>(drive->gpu_queue_count) ||
      queue_count + 1 >= kShadowQueues) {
    return STATUS_INVALID_PARAMETER;
  }
  DblInfo& slot = g_dbl[id];
  if (InterlockedCompareExchange(&slot.state, kDblSettingUp, kDblFree) != kDblFree) return STATUS_SUCCESS;
  RtlZeroMemory(&slot, sizeof(slot));
  slot.state = kDblSettingUp;
  slot.pd_qp_id = static_cast<LONG>(id);
  slot.shadow_page = reinterpret_cast<uint8_t*>(tolva_blk_get_dbs_vaddr(id));
  RtlZeroMemory(slot.shadow_page, kDoorbellPageSize);
  slot.doorbells = reinterpret_cast<uint8_t*>(drive->db_vaddr);
  slot.db_stride = drive->db_stride;
  slot.first_queue = 1;
  slot.last_queue = queue_count + 1;
  slot.guard = kDblGuard;
  drive->dbl_fwd_active = 1;
  InterlockedExchange(&slot.state, kDblActive);
  return STATUS_SUCCESS;
}

TOLVA_API void DblFw_RemovePd(uint32_t id) {
  if (id >= kMaxPhysicalDrives) return;
  PciNvmeRecord* drive = LookupById(static_cast<int32_t>(id), false);
  if (!drive || !drive->dbl_fwd_active) return;
  drive->dbl_fwd_active = 0;
  DblInfo& slot = g_dbl[id];
  LONG state = InterlockedCompareExchange(&slot.state, kDblRemoving, kDblActive);
  if (state != kDblActive) {
    Log("DblInfo[%d] has invalid state (%d)\n", static_cast<int>(id), static_cast<int>(state));
    return;
  }
  ForwardSlot(slot, true);  // values written since the last pass still reach the drive
  if (slot.guard != kDblGuard) KeBugCheckEx(kDblGuard, id, slot.guard, 0, 0);
  slot.shadow_page = nullptr;
  slot.doorbells = nullptr;
  slot.first_queue = 0;
  slot.last_queue = 0;
  slot.pd_qp_id = -1;
  InterlockedExchange(&slot.state, kDblFree);
}

TOLVA_API void DblFw_DoForward(uint8_t force) {
  for (DblInfo& slot : g_dbl) ForwardSlot(slot, force != 0);
}
