/*
 * Brings an NVMe controller from its register window to working I/O queues and takes it down
 * again. controller_init maps the registers, applies CAP, builds the admin queue and ends in
 * reset; identify, set_features and create_io_path then send admin commands, so they need the
 * controller enabled. The steps share the adapter extension, where limits found by one step size
 * the next. Waits advance by poll_step and stop early near the DPC watchdog limit. The abort paths
 * close the queues and disable the controller before they complete its commands.
 */
#include "kernel/tolvanvme/controller.h"

#include <cstdio>
#include <cstring>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "kernel/tolvanvme/admin.h"
#include "kernel/tolvanvme/messages.h"
#include "kernel/tolvanvme/queue_pair.h"
#include "kernel/tolvanvme/queue_users.h"
#include "kernel/tolvanvme/registers.h"

namespace tolvanvme {
namespace {

constexpr uint32_t kMinWindow = 0x4000;
constexpr ULONG kNsListTag = Tag("TNVM");

bool Enabled(TolvaNvmeHbaExt* a) {
  return DevicePresent(a) && (ReadReg32(a, kRegCc) & kCcEnable);
}
// An absent device counts as not ready here and as not enabled in Enabled, so a wait for the
// cleared state ends at once after a removal.
bool Ready(TolvaNvmeHbaExt* a) {
  return DevicePresent(a) && (ReadReg32(a, kRegCsts) & kCstsRdy);
}

bool wait_state(TolvaNvmeHbaExt* a, bool rdy, bool en, uint32_t timeout_us) {
  uint64_t waited = 0;
  for (;;) {
    if (Ready(a) == rdy && Enabled(a) == en) return true;
    if (dpc_watchdog_near(a)) {
      poll_step(a);
      return false;
    }
    waited += poll_step(a);
    if (waited > timeout_us) return false;
  }
}

// Unlike wait_state, this ignores the enable bit and reads readiness once more before giving up,
// so a change during the last stall still counts.
bool wait_rdy(TolvaNvmeHbaExt* a, bool rdy, uint32_t timeout_us) {
  uint64_t waited = 0;
  for (;;) {
    if (Ready(a) == rdy) return true;
    if (dpc_watchdog_near(a)) {
      poll_step(a);
      return Ready(a) == rdy;
    }
    waited += poll_step(a);
    if (waited > timeout_us) return Ready(a) == rdy;
  }
}

void CopyField(char* dest, const uint8_t* src, size_t n) {
  memcpy(dest, src, n);
}

// LBA data size of the namespace's formatted LBA format.
uint32_t LbaShiftOf(const uint8_t* id_ns) {
  // The low four bits of FLBAS pick a 4-byte format descriptor, whose bits 16 to 23 hold the data
  // size as a power of two: 0x00090000 gives 9, so 512-byte blocks.
  uint32_t format = id_ns[kNsFlbas] & 0xF;
  uint32_t lbaf;
  memcpy(&lbaf, id_ns + kNsLbaf + 4 * format, 4);
  return (lbaf >> 16) & 0xFF;
}

NTSTATUS ReadNamespaces(TolvaNvmeHbaExt* a, bool poll) {
  bool version_1_0 = (a->vs >> 16) == 1 && ((a->vs >> 8) & 0xFF) == 0;
  // NVMe 1.0 has no active namespace list, so namespace 1 is read directly.
  if (version_1_0) {
    NTSTATUS st = identify_namespace(a, nullptr, 1, a->id_ns[0], poll);
    if (!NT_SUCCESS(st)) return st;
    a->ns_count = 1;
    a->nsid = 1;
    return STATUS_SUCCESS;
  }
  PVOID buffer = nullptr;
  if (StorPortAllocatePool(a, kPage, kNsListTag, &buffer) != STOR_STATUS_SUCCESS || !buffer) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memset(buffer, 0, kPage);
  auto* list = static_cast<uint32_t*>(buffer);
  uint32_t count = 0;
  NTSTATUS st = active_namespaces(a, nullptr, list, &count, poll);
  if (NT_SUCCESS(st)) {
    // id_ns has two buffers, so five active namespaces still give a count of 2.
    a->ns_count = count > 2 ? 2 : count;
    a->nsid = list[0];
    for (uint32_t i = 0; i < a->ns_count && NT_SUCCESS(st); ++i) {
      if (list[i] == 0) break;
      st = identify_namespace(a, nullptr, list[i], a->id_ns[i], poll);
    }
  }
  StorPortFreePool(a, buffer);
  return st;
}

}  // namespace

uint32_t poll_step(TolvaNvmeHbaExt* a) {
  // No time passes on this path, so a loop that only adds up the returned value would not end; the
  // waiting loops test dpc_watchdog_near themselves.
  if (dpc_watchdog_near(a)) {
    Report("Dpc Time out, may violate dpc watch dog!\n");
    return 0;
  }
  if (a->poll_step_us) StorPortStallExecution(a->poll_step_us);
  return a->poll_step_us;
}

bool dpc_watchdog_near(TolvaNvmeHbaExt* a) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) return false;
  KDPC_WATCHDOG_INFORMATION info{};
  if (StorPortQueryDpcWatchdogInformation(a, &info) != STOR_STATUS_SUCCESS) return false;
  if (info.DpcWatchdogLimit != 0) {
    // The count is the time remaining, so this is true with under 5% left: of a limit of 1000, 49
    // is near and 50 is not. The single-DPC limit below is used only when this one is 0.
    return uint64_t{info.DpcWatchdogCount} * 100 < uint64_t{info.DpcWatchdogLimit} * 5;
  }
  if (info.DpcTimeLimit != 0)
    return uint64_t{info.DpcTimeCount} * 100 < uint64_t{info.DpcTimeLimit} * 5;
  return false;
}

// A queue's two doorbells are adjacent, submission first: with a stride of 4, queue 3 has them at
// byte offsets 24 and 28.
volatile ULONG* sq_doorbell(TolvaNvmeHbaExt* a, uint32_t qid) {
  return reinterpret_cast<volatile ULONG*>(a->db_page + uint64_t{2 * qid} * a->db_stride);
}
volatile ULONG* cq_doorbell(TolvaNvmeHbaExt* a, uint32_t qid) {
  return reinterpret_cast<volatile ULONG*>(a->db_page + uint64_t{2 * qid + 1} * a->db_stride);
}

// Must run before apply_cap, which can lower the two depths set here but never raises them.
void init_controller_fields(TolvaNvmeHbaExt* a) {
  a->ready_timeout_us = 30'000'000;
  a->aq_timeout_us = 2'000'000;
  a->poll_step_us = 100;
  a->aq_depth = 128;
  a->io_depth = 512;
  a->db_stride = 4;
  a->max_pages = kDefaultMaxPages;
  a->max_bytes = kDefaultMaxBytes;
  a->io_queue_count = kMaxIoQueues;
  a->queue_pairs_created = 0;
  a->gpu_queue_count = 0;
}

void apply_cap(TolvaNvmeHbaExt* a, uint64_t cap) {
  a->cap = cap;
  a->ready_timeout_us = CapTimeout(cap) * 500'000;
  // MQES is zero-based: 299 means 300 entries, which leaves the admin depth at 128 and cuts the
  // I/O depth to 300, then to 256 by the rounding below.
  uint32_t entries = CapMqes(cap) + 1;
  if (entries < a->aq_depth) a->aq_depth = static_cast<uint16_t>(entries);
  if (entries < a->io_depth) a->io_depth = static_cast<uint16_t>(entries);
  // The registered ring size is a power of two (the record keeps its log).
  uint16_t depth = 1;
  while (depth * 2 <= a->io_depth) depth *= 2;
  a->io_depth = depth;
  a->db_stride = 4u << CapDstrd(cap);
}

NTSTATUS create_admin_queue(TolvaNvmeHbaExt* a) {
  // An existing queue is refused rather than replaced; reset reuses its rings by programming their
  // addresses again.
  if (a->aq) return STATUS_ALREADY_INITIALIZED;
  QueueParams p{};
  p.adapter = a;
  p.qid = 0;
  p.depth = a->aq_depth;
  p.kind = QK_ADMIN;
  p.sq_doorbell = sq_doorbell(a, 0);
  p.cq_doorbell = cq_doorbell(a, 0);
  p.numa_node = kAnyNode;
  a->aq = create_queue(p);
  return a->aq ? STATUS_SUCCESS : STATUS_MEMORY_NOT_ALLOCATED;
}

NTSTATUS controller_init(TolvaNvmeHbaExt* a) {
  SetCtrlState(a, CTRL_INITIALIZING);
  init_controller_fields(a);
  a->regs = nullptr;
  // Takes the first memory range of at least 16 KB that maps; a range that fails to map only moves
  // the search on.
  for (ULONG i = 0; i < a->access_range_count && !a->regs; ++i) {
    ACCESS_RANGE& r = a->access_ranges[i];
    if (!r.RangeInMemory || r.RangeLength < kMinWindow) continue;
    ULONG bus = a->config_info ? a->config_info->SystemIoBusNumber : 0;
    auto* base = static_cast<volatile uint8_t*>(
        StorPortGetDeviceBase(a, PCIBus, bus, r.RangeStart, r.RangeLength, FALSE));
    if (!base) continue;
    a->regs = base;
    a->bar_pa = static_cast<uint64_t>(r.RangeStart.QuadPart);
    a->bar_len = r.RangeLength;
  }
  if (!a->regs) return STATUS_DEVICE_CONFIGURATION_ERROR;
  a->db_page = a->regs + kDoorbellPageOffset;
  a->db_page_pa = a->bar_pa + kDoorbellPageOffset;
  a->vs = ReadReg32(a, kRegVs);
  if (a->vs == kVsGone) return STATUS_DEVICE_NOT_CONNECTED;
  // CAP comes before the admin queue because that queue's depth and doorbell addresses depend on
  // it.
  apply_cap(a, ReadReg64(a, kRegCap));
  if (NTSTATUS st = create_admin_queue(a); !NT_SUCCESS(st)) return st;
  return reset(a);
}

NTSTATUS reset(TolvaNvmeHbaExt* a) {
  if (NTSTATUS st = disable(a); !NT_SUCCESS(st)) return st;
  // Disabling the controller drops its I/O queues, so the count starts again; the admin queue
  // registers may change only while it is disabled.
  a->queue_pairs_created = 0;
  if (NTSTATUS st = program_aq_registers(a); !NT_SUCCESS(st)) return st;
  return enable(a);
}

NTSTATUS disable(TolvaNvmeHbaExt* a) {
  if (!DevicePresent(a)) return STATUS_INVALID_DEVICE_STATE;
  if (!Enabled(a)) return STATUS_SUCCESS;
  // The enable bit is cleared only once the controller reports ready, since NVMe does not allow it
  // to be dropped in the middle of a start.
  if (!wait_state(a, true, true, a->ready_timeout_us)) return STATUS_INVALID_DEVICE_STATE;
  uint32_t cc = ReadReg32(a, kRegCc);
  poll_step(a);
  WriteReg32(a, kRegCc, cc & ~kCcEnable);
  return wait_rdy(a, false, a->ready_timeout_us) ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS enable(TolvaNvmeHbaExt* a) {
  if (!DevicePresent(a)) return STATUS_INVALID_DEVICE_STATE;
  if (Enabled(a)) return STATUS_SUCCESS;
  if (!wait_state(a, false, false, a->ready_timeout_us)) return STATUS_INVALID_DEVICE_STATE;
  // The configuration is written with the enable bit clear first, so its fields are already
  // settled when the second write starts the controller.
  WriteReg32(a, kRegCc, kCcInitial);
  poll_step(a);
  WriteReg32(a, kRegCc, kCcInitial | kCcEnable);
  return wait_rdy(a, true, a->ready_timeout_us) ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS program_aq_registers(TolvaNvmeHbaExt* a) {
  NvmeQueuePair* q = a->aq;
  if (!q) return STATUS_MEMORY_NOT_ALLOCATED;
  if (Ready(a)) return STATUS_INVALID_DEVICE_STATE;
  if (!q->sq_pa || !q->cq_pa) return STATUS_MEMORY_NOT_ALLOCATED;
  // Both sizes are zero-based and share one register: a depth of 128 gives 127 in each half,
  // 0x007F007F.
  uint32_t n = (a->aq_depth - 1u) & 0xFFF;
  WriteReg32(a, kRegAqa, n | n << 16);
  WriteReg64(a, kRegAsq, q->sq_pa);
  WriteReg64(a, kRegAcq, q->cq_pa);
  return STATUS_SUCCESS;
}

NTSTATUS shutdown(TolvaNvmeHbaExt* a) {
  if (!Enabled(a)) return STATUS_INVALID_DEVICE_STATE;
  // A controller that is not ready cannot take a shutdown notification; the
  // removal goes on without one.
  if (!wait_state(a, true, true, a->ready_timeout_us)) return STATUS_INVALID_DEVICE_STATE;
  uint32_t cc = ReadReg32(a, kRegCc);
  // The other bits, enable among them, keep their values, because the controller must stay enabled
  // while it handles the notification.
  WriteReg32(a, kRegCc, (cc & ~kCcShnMask) | kCcShnNormal);
  uint64_t waited = 0;
  while (DevicePresent(a) && (ReadReg32(a, kRegCsts) & kCstsShstMask) != kCstsShstComplete) {
    // Running out of time ends only the wait; the controller is still disabled below.
    if (dpc_watchdog_near(a) || waited > a->ready_timeout_us) break;
    waited += poll_step(a);
  }
  return disable(a);
}

void controller_nqn(const uint8_t* id_ctrl, uint32_t vs, char out[256]) {
  bool version_1_0 = (vs >> 16) == 1 && ((vs >> 8) & 0xFF) == 0;
  memcpy(out, id_ctrl + kIdSubnqn, 256);
  if (!version_1_0 && out[0] != '\0') return;
  memset(out, 0, 256);
  uint16_t vid, ssvid;
  memcpy(&vid, id_ctrl + kIdVid, 2);
  memcpy(&ssvid, id_ctrl + kIdSsvid, 2);
  // The prefix and eight hex digits take 35 characters, so the serial number fills bytes 35 to 54
  // and the model 55 to 94. The zeros set above end the string.
  int n = snprintf(out, 256, "nqn.2014.08.org.nvmexpress:%04x%04x", vid, ssvid);
  memcpy(out + n, id_ctrl + kIdSerial, 20);
  memcpy(out + n + 20, id_ctrl + kIdModel, 40);
}

NTSTATUS identify(TolvaNvmeHbaExt* a, bool poll) {
  if (NTSTATUS st = identify_controller(a, nullptr, a->id_ctrl, poll); !NT_SUCCESS(st)) return st;
  char nqn[256];
  controller_nqn(a->id_ctrl, a->vs, nqn);
  // The fallback name goes back into the identify block, so later readers of the block see the
  // same NQN as saved_identity.
  memcpy(a->id_ctrl + kIdSubnqn, nqn, 256);
  // The status is dropped on purpose of flow: a controller that rejects this command still
  // completes identification.
  identify_cmdset_controller(a, nullptr, a->id_cmdset, poll);
  if (NTSTATUS st = ReadNamespaces(a, poll); !NT_SUCCESS(st)) return st;
  a->fw_revision_counter = static_cast<LONG>(StorPortQueryTickCount(a));
  a->lba_shift = 0;
  a->block_size = 0;
  a->test_capacity_blocks = 0;
  if (a->ns_count > 0) {
    // The first namespace alone sets the block size; with no namespace the three values stay 0.
    uint32_t shift = LbaShiftOf(a->id_ns[0]);
    // A block size the device reports outside what NVMe allows is refused
    // rather than shifted by.
    if (shift < 9 || shift > 16) return STATUS_DEVICE_CONFIGURATION_ERROR;
    a->lba_shift = shift;
    a->block_size = 1u << shift;
    // The fixed 128 MiB gives 262144 blocks of 512 bytes, or 32768 of 4096.
    a->test_capacity_blocks = kTestDiskBytes / a->block_size;
  }
  CopyField(a->saved_identity.nqn, a->id_ctrl + kIdSubnqn, kNqnBytes);
  CopyField(a->saved_identity.model, a->id_ctrl + kIdModel, 40);
  CopyField(a->saved_identity.serial, a->id_ctrl + kIdSerial, 20);
  CopyField(a->saved_identity.firmware, a->id_ctrl + kIdFirmware, 8);
  return STATUS_SUCCESS;
}

// Only the queue count is required. The other features are tuning, so a refusal is reported and
// bring-up goes on. The commands are not polled, so interrupts must already be connected.
NTSTATUS set_features(TolvaNvmeHbaExt* a) {
  if (NTSTATUS st = set_queue_count(a); !NT_SUCCESS(st)) return st;
  if (NTSTATUS st = SetInterruptCoalescing(a, false); !NT_SUCCESS(st)) {
    Report("SetInterruptCoalescing() failed, status=0x%08X\n", static_cast<unsigned>(st));
  }
  if (NTSTATUS st = SetArbitration(a, false); !NT_SUCCESS(st)) {
    Report("SetArbitration() failed, status=0x%08X\n", static_cast<unsigned>(st));
  }
  if (NTSTATUS st = SetPowerManagement(a, 0, false); !NT_SUCCESS(st)) {
    Report("SetPowerManagement() failed, status=0x%08X\n", static_cast<unsigned>(st));
  }
  if (NTSTATUS st = SetVolatileWriteCache(a, false); !NT_SUCCESS(st)) {
    Report("SetVolatileWriteCache() failed, status=0x%08X\n", static_cast<unsigned>(st));
  }
  if (NTSTATUS st = SetSyncHostTime(a, false); !NT_SUCCESS(st)) {
    Report("SetSyncHostTime() failed, status=0x%08X\n", static_cast<unsigned>(st));
  }
  return STATUS_SUCCESS;
}

NTSTATUS create_io_path(TolvaNvmeHbaExt* a, int32_t pd_qp_id) {
  // This runs before the argument check, so even a refused call has let go of the earlier queues.
  destroy_io_queues(a);
  uint32_t n = a->io_queue_count;
  if (n == 0 || pd_qp_id < 0) return STATUS_INVALID_PARAMETER;
  for (uint32_t qid = 1; qid <= n; ++qid) {
    QueueParams p{};
    p.adapter = a;
    p.qid = static_cast<uint16_t>(qid);
    p.depth = a->io_depth;
    p.sq_doorbell = sq_doorbell(a, qid);
    p.cq_doorbell = cq_doorbell(a, qid);
    p.numa_node = kAnyNode;
    // The last queue is the internal one and the first of several the virtual one, with GPU queues
    // between: for n = 4, queue 1 is virtual, 2 and 3 are GPU and 4 is internal. With n = 1 the
    // only queue is internal. The drive supplies the rings of all but the internal queue.
    if (qid < n) {
      p.kind = qid == 1 ? QK_VIRTUAL : QK_GPU;
      p.given_sq =
          reinterpret_cast<void*>(tolva_pci_get_sq_vaddr(static_cast<uint32_t>(pd_qp_id), qid));
      p.given_sq_bytes = kDriveSqSize;
      p.given_cq =
          reinterpret_cast<void*>(tolva_pci_get_cq_vaddr(static_cast<uint32_t>(pd_qp_id), qid));
      p.given_cq_bytes = kDriveCqSize;
      if (!p.given_sq || !p.given_cq) return STATUS_MEMORY_NOT_ALLOCATED;
    } else {
      p.kind = QK_INTERNAL;
    }
    NvmeQueuePair* q = create_queue(p);
    if (!q) return STATUS_MEMORY_NOT_ALLOCATED;
    // Recorded at once, so a failure on a later queue leaves the earlier ones reachable through
    // io_queues. The count must not exceed kMaxIoQueues.
    a->io_queues[qid - 1] = q;
    if (qid == n) a->internal_queue = q;
    if (qid == 1 && n > 1) a->virtual_queue = q;
  }
  a->gpu_queue_count = n >= 3 ? n - 2 : 0;
  return NT_SUCCESS(create_io_queues(a, false)) ? STATUS_SUCCESS : STATUS_REQUEST_ABORTED;
}

uint32_t quiesce_and_abort(TolvaNvmeHbaExt* a, uint8_t srb_status) {
  // A command placed after the sweep would stay with a disabled controller.
  close_queues(a);
  NTSTATUS st = disable(a);
  // An absent device makes disable fail, yet its commands can no longer finish, so they are swept
  // as well.
  uint32_t count = NT_SUCCESS(st) || !DevicePresent(a) ? abort_adapter(a, srb_status) : 0;
  open_queues(a);
  return count;
}

NTSTATUS private_disable(TolvaNvmeHbaExt* a) {
  // The longest time-out is given, so the pause lasts until the matching StorPortResume, which is
  // reached on failure too.
  StorPortPause(a, 0xFFFFFFFF);
  SetCtrlState(a, CTRL_DISABLED);
  poll_step(a);
  // Disabled first, so no command the sweep completes is still the
  // controller's; the request paths placing commands leave before.
  close_queues(a);
  NTSTATUS st = disable(a);
  if (NT_SUCCESS(st) || !DevicePresent(a)) abort_adapter(a, SRB_STATUS_BUS_RESET);
  open_queues(a);
  StorPortResume(a);
  return st;
}

}  // namespace tolvanvme
