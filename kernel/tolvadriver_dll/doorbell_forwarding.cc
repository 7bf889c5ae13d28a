// Doorbell forwarding: values that submitters write into a drive's shadow
// doorbell page are copied to the drive's real doorbell registers, each only
// when it changed since the last write.
//
// A pass over a slot holds the slot's rundown protection, which can be had
// only while the slot is active; removal runs it down, so it waits for a pass
// in progress and no new pass begins before the drive's doorbells go away.

#include "kernel/tolvadriver_dll/doorbell_forwarding.h"

#include "kernel/tolvadriver_dll/library_entry.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace tolvadrv {
namespace {

enum DblState : LONG { kDblFree = 0, kDblSettingUp = 1, kDblRemoving = 2, kDblActive = 3 };
constexpr uint32_t kDblGuard = 0xDB1F0A7Du;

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
  EX_RUNDOWN_REF rundown;  // kept apart from the fields a set-up clears
};

DblInfo g_dbl[kMaxPhysicalDrives];

// Copies the changed values of the slot's queues; the caller holds the
// slot's rundown protection or has run it down.
void ForwardSlot(DblInfo& slot) {
  uint32_t last = slot.last_queue < kShadowQueues ? slot.last_queue : kShadowQueues - 1;
  for (uint32_t q = slot.first_queue; q <= last; ++q) {
    auto* shadow = reinterpret_cast<volatile uint32_t*>(slot.shadow_page + 8 * q);
    uint32_t tail = shadow[0];
    uint32_t head = shadow[1];
    if (tail != slot.last_tail[q]) {
      slot.last_tail[q] = tail;
      WRITE_REGISTER_ULONG(
          reinterpret_cast<volatile ULONG*>(slot.doorbells + 2 * q * slot.db_stride), tail);
    }
    if (head != slot.last_head[q]) {
      slot.last_head[q] = head;
      WRITE_REGISTER_ULONG(
          reinterpret_cast<volatile ULONG*>(slot.doorbells + (2 * q + 1) * slot.db_stride), head);
    }
  }
}

// A pass without force forwards an active slot only; with force also one
// whose removal has begun but not yet waited. Free slots and slots being set
// up have no pages to read or write and are passed over either way.
void PassOver(DblInfo& slot, bool force) {
  if (!ExAcquireRundownProtection(&slot.rundown)) return;
  if (force || slot.state == kDblActive) ForwardSlot(slot);
  ExReleaseRundownProtection(&slot.rundown);
}

}  // namespace

void InitDoorbellForwarding() {
  for (DblInfo& slot : g_dbl) {
    RtlZeroMemory(&slot, sizeof(slot));
    slot.pd_qp_id = -1;
    ExInitializeRundownProtection(&slot.rundown);
    ExWaitForRundownProtectionRelease(&slot.rundown);  // nothing to forward yet
  }
}

bool StartForwarding(uint32_t id, const ForwardedDrive& drive) {
  DblInfo& slot = g_dbl[id];
  if (InterlockedCompareExchange(&slot.state, kDblSettingUp, kDblFree) != kDblFree) return false;
  RtlZeroMemory(&slot, offsetof(DblInfo, rundown));
  slot.state = kDblSettingUp;
  slot.pd_qp_id = static_cast<LONG>(id);
  slot.shadow_page = drive.shadow_page;
  RtlZeroMemory(slot.shadow_page, kDoorbellPageSize);
  slot.doorbells = drive.doorbells;
  slot.db_stride = drive.db_stride;
  slot.first_queue = 1;
  slot.last_queue = drive.last_queue;
  slot.guard = kDblGuard;
  InterlockedExchange(&slot.state, kDblActive);
  ExReInitializeRundownProtection(&slot.rundown);  // passes may begin
  return true;
}

void StopForwarding(uint32_t id) {
  DblInfo& slot = g_dbl[id];
  LONG state = InterlockedCompareExchange(&slot.state, kDblRemoving, kDblActive);
  if (state != kDblActive) {
    Log("DblInfo[%d] has invalid state (%d)\n", static_cast<int>(id), static_cast<int>(state));
    return;
  }
  ExWaitForRundownProtectionRelease(&slot.rundown);
  ForwardSlot(slot);  // values written since the last pass still reach the drive
  if (slot.guard != kDblGuard) KeBugCheckEx(kDblGuard, id, slot.guard, 0, 0);
  slot.shadow_page = nullptr;
  slot.doorbells = nullptr;
  slot.first_queue = 0;
  slot.last_queue = 0;
  slot.pd_qp_id = -1;
  InterlockedExchange(&slot.state, kDblFree);
}

void CheckForwardingGuards() {
  for (const DblInfo& slot : g_dbl) {
    if (slot.pd_qp_id != -1 && slot.guard != kDblGuard) KeBugCheckEx(kDblGuard, 0, 0, 0, 0);
  }
}

}  // namespace tolvadrv

using namespace tolvadrv;

TOLVA_API void DblFw_DoForward(uint8_t force) {
  for (DblInfo& slot : g_dbl) PassOver(slot, force != 0);
}
