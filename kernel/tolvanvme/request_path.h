// Build-I/O and start-I/O: every SRB is sorted by function; private
// requests go to their handlers, PnP adapter actions to the adapter's life,
// SCSI commands to the test disk (served only in test mode).

#ifndef TOLVA_KERNEL_TOLVANVME_REQUEST_PATH_H_
#define TOLVA_KERNEL_TOLVANVME_REQUEST_PATH_H_

#include "kernel/tolvanvme/srbext.h"

namespace tolvanvme {

BOOLEAN build_io(PVOID device_extension, PSCSI_REQUEST_BLOCK srb);
BOOLEAN start_io(PVOID device_extension, PSCSI_REQUEST_BLOCK srb);

// The test disk's SCSI commands (test mode); 0 or an SRB status.
uint8_t scsi_command(Srbext* ctx);

// The SRB extension of a request.
Srbext* SrbextOf(PVOID srb);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_REQUEST_PATH_H_
