// The requesters' buffers that the device-control routine locked and handed
// to the requests carrying them. A request carries a ticket, not the buffer:
// the miniport takes the buffer by its ticket once the request reaches it, and
// when Storport refuses the request before the miniport sees it, the routine
// takes the buffer back with the same ticket and unlocks it. A ticket is
// never handed out twice, so a late take cannot reach another request's
// buffer, and a ticket that was never handed out finds nothing.

#ifndef TOLVA_KERNEL_TOLVANVME_LOCKED_BUFFERS_H_
#define TOLVA_KERNEL_TOLVANVME_LOCKED_BUFFERS_H_

#include <cstdint>

#include "wdk/storport.h"

namespace tolvanvme {

// The ticket of the held buffer, or 0 when no room is left.
uint64_t hold_locked_buffer(PMDL mdl);
// The buffer held under `ticket`, now the caller's, or null.
PMDL take_locked_buffer(uint64_t ticket);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_LOCKED_BUFFERS_H_
