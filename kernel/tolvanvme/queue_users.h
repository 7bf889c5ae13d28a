// The request paths' hold on the adapter's internal and admin queues. A
// request path enters before it reads a queue of the adapter and leaves once
// its command is in the queue or refused; a restart or teardown closes the
// queues to new users and waits for those inside before it sweeps and frees
// the queues, so that no command is placed in a queue being swept or freed.

#ifndef TOLVA_KERNEL_TOLVANVME_QUEUE_USERS_H_
#define TOLVA_KERNEL_TOLVANVME_QUEUE_USERS_H_

#include "kernel/tolvanvme/hba_ext.h"
#include "kernel/tolvanvme/srbext.h"

namespace tolvanvme {

// False when the queues are closed.
bool enter_queues(TolvaNvmeHbaExt* a);
void leave_queues(TolvaNvmeHbaExt* a);
// Refuses new users, then waits until the last one inside has left. Closes
// may overlap; the queues open again when each closer has opened.
void close_queues(TolvaNvmeHbaExt* a);
void open_queues(TolvaNvmeHbaExt* a);

// A request path's submission: 0 when the command is in the queue, otherwise
// the refusal's SRB status (0x02 controller not ready or queues closed, 0x08
// no such queue, or the queue's own refusal).
uint8_t submit_internal(Srbext* ctx);
uint8_t submit_admin(Srbext* ctx);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_QUEUE_USERS_H_
