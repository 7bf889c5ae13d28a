// The adapter's life as Storport drives it: find adapter, initialise,
// passive initialisation, adapter control, bus reset, restart, and the PnP
// adapter actions.

#ifndef TOLVA_KERNEL_TOLVANVME_ADAPTER_H_
#define TOLVA_KERNEL_TOLVANVME_ADAPTER_H_

#include "kernel/tolvanvme/hba_ext.h"
#include "kernel/tolvanvme/srbext.h"

namespace tolvanvme {

ULONG find_adapter(PVOID device_extension, PVOID hw_context, PVOID bus_information,
                   PCHAR argument_string, PPORT_CONFIGURATION_INFORMATION config,
                   PBOOLEAN reserved);
BOOLEAN hw_initialize(PVOID device_extension);
BOOLEAN passive_initialize(PVOID device_extension);
SCSI_ADAPTER_CONTROL_STATUS adapter_control(PVOID device_extension, SCSI_ADAPTER_CONTROL_TYPE type,
                                            PVOID parameters);
BOOLEAN reset_bus(PVOID device_extension, ULONG path_id);

// Registry values as find-adapter keeps them.
uint8_t clamp_coalescing_time(ULONG value);
uint8_t clamp_coalescing_entries(ULONG value);

// The restart worker; `request` is the private restart request or null.
void restart_worker(PVOID device_extension, PVOID request, PVOID work_item);
// The PnP request for the adapter; the SRB status.
uint8_t adapter_pnp(TolvaNvmeHbaExt* a, STOR_PNP_ACTION action);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_ADAPTER_H_
