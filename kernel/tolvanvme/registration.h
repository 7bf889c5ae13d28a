// The drive's registration with the kernel library: the 448-byte record,
// registration and the teardown at removal.

#ifndef TOLVA_KERNEL_TOLVANVME_REGISTRATION_H_
#define TOLVA_KERNEL_TOLVANVME_REGISTRATION_H_

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "kernel/tolvanvme/hba_ext.h"

namespace tolvanvme {

// Capacity offered to the engine in 512-byte sectors: 64 MiB are kept at
// the end of the drive.
uint64_t usable_sectors(uint64_t blocks, uint32_t block_size);
// Controllers of the emulating hypervisors (decided at PASSIVE_LEVEL only).
bool emulated_controller(uint16_t vendor_id);
// Namespace size in blocks of the namespace in use (0 without identify data).
uint64_t namespace_blocks(const TolvaNvmeHbaExt* a);

void build_record(TolvaNvmeHbaExt* a, PciNvmeRecord* record);
// Builds and registers the record (passive initialisation).
void register_drive(TolvaNvmeHbaExt* a, bool notify);
// PnP remove (after the shutdown) and surprise removal.
void teardown_drive(TolvaNvmeHbaExt* a);
void free_message_targets(TolvaNvmeHbaExt* a);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_REGISTRATION_H_
