/*
 * Fills the kernel library's record of a drive from the adapter extension, hands it over, and
 * undoes this at removal. register_drive has build_record copy identity, capacity, queue and
 * register-window data that must already stand in the extension. teardown_drive goes the other
 * way: states, queues, registration, id. `registered` and `pd_qp_id` tell it what is still held.
 */
#include "kernel/tolvanvme/registration.h"

#include <cstring>

#include "kernel/tolvanvme/controller.h"
#include "kernel/tolvanvme/messages.h"
#include "kernel/tolvanvme/queue_pair.h"
#include "kernel/tolvanvme/queue_users.h"
#include "kernel/tolvanvme/registers.h"

namespace tolvanvme {
namespace {

constexpr ULONG kRegistrationTag = Tag("NBUF");
constexpr uint64_t kReservedSectors = 0x20000;

// Counts the shifts until one bit is left, rounding down: 512 and 600 both give 9, and 0 gives 0
// just like 1.
uint16_t HighestBit(uint32_t v) {
  uint16_t bit = 0;
  while (v >>= 1) ++bit;
  return bit;
}

}  // namespace

uint64_t usable_sectors(uint64_t blocks, uint32_t block_size) {
  uint64_t sectors = blocks * block_size / 512;
  if (sectors <= kReservedSectors) return 0;
  // The reserve is itself a multiple of 8, so the rounded result stays aligned and cannot wrap
  // below zero: 0x20001 sectors give 0, 0x200000 sectors (1 GiB) give 0x1E0000.
  return (sectors & ~uint64_t{7}) - kReservedSectors;
}

bool emulated_controller(uint16_t vendor_id) {
  // Above PASSIVE_LEVEL the answer is false for any vendor, so a record built there has force_kmem
  // 0.
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return false;
  return vendor_id == 0x15AD || vendor_id == 0x1B36;
}

uint64_t namespace_blocks(const TolvaNvmeHbaExt* a) {
  if (a->ns_count == 0) return 0;
  uint64_t nsze;
  memcpy(&nsze, a->id_ns[0] + kNsNsze, 8);
  return nsze;
}

void build_record(TolvaNvmeHbaExt* a, PciNvmeRecord* r) {
  memset(r, 0, sizeof(*r));
  r->bar_paddr = a->bar_pa;
  r->bar_len = a->bar_len;
  r->usable_sectors = usable_sectors(namespace_blocks(a), a->block_size);
  r->pd_qp_id = a->pd_qp_id;
  r->gpu_queue_count = static_cast<int32_t>(a->gpu_queue_count);
  r->db_stride = static_cast<uint16_t>(a->db_stride);
  uint8_t emulated = emulated_controller(a->vendor_id) ? 1 : 0;
  r->force_kmem = emulated;
  r->force_kmem_default = emulated;
  r->io_qdepth_shift = HighestBit(a->io_depth);
  r->max_xfer_pages = static_cast<uint16_t>(a->max_pages);
  r->lba_shift = static_cast<uint16_t>(a->lba_shift);
  r->mpsmin = static_cast<uint16_t>(CapMpsmin(a->cap));
  memcpy(r->nqn, a->saved_identity.nqn, kNqnLength);
  memcpy(r->model, a->saved_identity.model, sizeof(r->model));
  memcpy(r->serial, a->saved_identity.serial, sizeof(r->serial));
  memcpy(r->firmware, a->saved_identity.firmware, sizeof(r->firmware));
  r->cmd_timeout_ms = static_cast<int32_t>(CapTimeout(a->cap) * 500);
  r->nsid = a->nsid;
  r->present = 1;
  r->adapter_fdo = reinterpret_cast<uint64_t>(a->adapter_fdo);
  r->bar_vaddr = reinterpret_cast<uint64_t>(a->regs);
  r->db_paddr = a->db_page_pa;
  r->db_vaddr = reinterpret_cast<uint64_t>(a->db_page);
  r->numa_node = static_cast<uint16_t>(a->numa_node);
  r->fdo_extension =
      a->adapter_fdo ? reinterpret_cast<uint64_t>(a->adapter_fdo->DeviceExtension) : 0;
  r->hba_ext = reinterpret_cast<uint64_t>(a);
}

void register_drive(TolvaNvmeHbaExt* a, bool notify) {
  auto* record = static_cast<PciNvmeRecord*>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PciNvmeRecord), kRegistrationTag));
  if (!record) return;
  build_record(a, record);
  tolva_register_pci_nvme(record, notify ? 1 : 0);
  a->registered = 1;
  ExFreePoolWithTag(record, kRegistrationTag);
}

void free_message_targets(TolvaNvmeHbaExt* a) {
  if (a->message_targets) ExFreePoolWithTag(a->message_targets, kRegistrationTag);
  a->message_targets = nullptr;
}

void teardown_drive(TolvaNvmeHbaExt* a) {
  // With these states set, build_io and start_io refuse everything but PnP, and submit_internal no
  // longer finds the controller ready.
  SetAdapterState(a, ADAPTER_REMOVED);
  SetCtrlState(a, CTRL_REMOVED);
  // The request paths still placing commands leave before the queues go;
  // the queues stay closed.
  close_queues(a);
  // A device that is still there gives its queues up before they are freed.
  if (DevicePresent(a)) disable(a);
  // Ends the commands still outstanding while their slots exist; the next call destroys the queues
  // that hold them.
  abort_adapter(a, SRB_STATUS_NO_DEVICE);
  destroy_all_queues(a);
  if (a->registered) {
    // The library knows the drive by pd_qp_id, so this must come before the id is freed and
    // overwritten.
    tolva_unregister_pci_nvme(a->pd_qp_id, 1);
    a->registered = 0;
  }
  // 0 is a valid id; -1 means none is held and keeps a repeated teardown from freeing it twice.
  if (a->pd_qp_id >= 0) {
    tolva_free_pd_qp_id(a->pd_qp_id);
    a->pd_qp_id = -1;
  }
  free_message_targets(a);
}

}  // namespace tolvanvme
