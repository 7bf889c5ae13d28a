#include "kernel/tolvanvme/queue_users.h"

#include "kernel/tolvanvme/queue_pair.h"
#include "kernel/tolvanvme/registers.h"

namespace tolvanvme {
namespace {

// `queue_users`: the low byte counts the closers (a restart, a disable, the
// time-out watch and the teardown may overlap, and each opens only what it
// closed), each user inside adds kUser.
constexpr LONG kClosers = 0xFF;
constexpr LONG kUser = 0x100;

}  // namespace

bool enter_queues(TolvaNvmeHbaExt* a) {
  LONG v = __atomic_load_n(&a->queue_users, __ATOMIC_SEQ_CST);
  do {
    if (v & kClosers) return false;
  } while (!__atomic_compare_exchange_n(&a->queue_users, &v, v + kUser, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));
  return true;
}

void leave_queues(TolvaNvmeHbaExt* a) {
  __atomic_fetch_sub(&a->queue_users, kUser, __ATOMIC_SEQ_CST);
}

void close_queues(TolvaNvmeHbaExt* a) {
  __atomic_fetch_add(&a->queue_users, 1, __ATOMIC_SEQ_CST);
  // Users only submit, which never waits, so the wait is short.
  while (__atomic_load_n(&a->queue_users, __ATOMIC_SEQ_CST) >= kUser) StorPortStallExecution(10);
}

void open_queues(TolvaNvmeHbaExt* a) {
  __atomic_fetch_sub(&a->queue_users, 1, __ATOMIC_SEQ_CST);
}

uint8_t submit_internal(Srbext* ctx) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  if (!enter_queues(a)) return SRB_STATUS_ABORTED;
  uint8_t status;
  if (!ControllerReady(a)) {
    status = SRB_STATUS_ABORTED;
  } else if (!a->internal_queue) {
    status = SRB_STATUS_NO_DEVICE;
  } else {
    status = submit(a->internal_queue, ctx);
  }
  leave_queues(a);
  return status;
}

uint8_t submit_admin(Srbext* ctx) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  if (!enter_queues(a)) return SRB_STATUS_ABORTED;
  uint8_t status = a->aq ? submit(a->aq, ctx) : SRB_STATUS_NO_DEVICE;
  leave_queues(a);
  return status;
}

}  // namespace tolvanvme
