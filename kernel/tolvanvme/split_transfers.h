// Requests served as a master over sub-commands on the internal queue:
// internal reads and writes and the deallocation of the whole namespace.

#ifndef TOLVA_KERNEL_TOLVANVME_SPLIT_TRANSFERS_H_
#define TOLVA_KERNEL_TOLVANVME_SPLIT_TRANSFERS_H_

#include "kernel/tolvanvme/private_requests.h"

namespace tolvanvme {

// Largest single request: lengths travel as 32-bit counts to the locking.
constexpr uint64_t kMaxInternalIoBytes = 0xFFFFFFFFull;

// 0 (the master completes later) or an SRB status. The buffer is the locked
// user buffer the request arrived with (ctx->user_mdl).
uint8_t internal_io(Srbext* master, const InternalIoRequest& request);
uint8_t deallocate_all(Srbext* master);
void subcmd_done(Srbext* sub, uint8_t srb_status);
// Block I/O of a pass-through record (already checked to fit its sender's
// buffer); always completes the record's IRP, through the master.
void pass_through_io(TolvaNvmeHbaExt* a, uint8_t* record);

// Bytes per piece: the controller's transfer limit, at most 512 pages.
uint32_t piece_bytes(const TolvaNvmeHbaExt* a);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_SPLIT_TRANSFERS_H_
