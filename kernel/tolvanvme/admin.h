// Synchronous admin commands and the named helpers that controller bring-up
// and the private requests run them through.

#ifndef TOLVA_KERNEL_TOLVANVME_ADMIN_H_
#define TOLVA_KERNEL_TOLVANVME_ADMIN_H_

#include "kernel/tolvanvme/srbext.h"

namespace tolvanvme {

// Submits ctx (its entry built) on the admin queue and waits for it; `poll`
// reaps the admin queue in the wait (before interrupts are connected). A
// command that outlives the admin time-out has its slot taken back before
// this returns, so the caller may free the context.
uint8_t sync_command(TolvaNvmeHbaExt* a, Srbext* ctx, bool poll);

NTSTATUS identify_controller(TolvaNvmeHbaExt* a, Srbext* ctx, void* dest, bool poll);
NTSTATUS identify_namespace(TolvaNvmeHbaExt* a, Srbext* ctx, uint32_t nsid, void* dest, bool poll);
NTSTATUS identify_cmdset_controller(TolvaNvmeHbaExt* a, Srbext* ctx, void* dest, bool poll);
NTSTATUS active_namespaces(TolvaNvmeHbaExt* a, Srbext* ctx, uint32_t* list, uint32_t* count,
                           bool poll);
NTSTATUS set_queue_count(TolvaNvmeHbaExt* a);
NTSTATUS SetInterruptCoalescing(TolvaNvmeHbaExt* a, bool poll);
NTSTATUS SetArbitration(TolvaNvmeHbaExt* a, bool poll);
NTSTATUS SetPowerManagement(TolvaNvmeHbaExt* a, uint32_t power_state, bool poll);
NTSTATUS SetVolatileWriteCache(TolvaNvmeHbaExt* a, bool poll);
NTSTATUS SetSyncHostTime(TolvaNvmeHbaExt* a, bool poll);
NTSTATUS create_io_queues(TolvaNvmeHbaExt* a, bool poll);

// The transfer limits for an identify MDTS value: 2^MDTS pages, at most one
// PRP list's worth; 0 leaves them as they are.
void apply_mdts(TolvaNvmeHbaExt* a, uint8_t mdts);
// The granted I/O queue count from Set Features number-of-queues dword 0.
uint32_t granted_queue_count(uint32_t dw0);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_ADMIN_H_
