// The miniport's NVMe transport: queue pairs, command slots, submission and
// doorbells, completion reaping with phase tags, abort sweeps, the time-out
// watch and the MSI-X message routine.

#ifndef TOLVA_KERNEL_TOLVANVME_QUEUE_PAIR_H_
#define TOLVA_KERNEL_TOLVANVME_QUEUE_PAIR_H_

#include <cstdint>

#include "kernel/tolvanvme/hba_ext.h"
#include "kernel/tolvanvme/srbext.h"

namespace tolvanvme {

// The kind is also the MSI-X message (kinds 0 to 2) and the interrupt vector
// given at Create I/O CQ.
enum QueueKind : uint32_t { QK_ADMIN = 0, QK_VIRTUAL = 1, QK_INTERNAL = 2, QK_GPU = 3 };

enum SlotState : LONG {
  SLOT_IDLE = 0,
  SLOT_RESERVED = 1,
  SLOT_SUBMITTED = 2,
  SLOT_COMPLETING = 3,
  SLOT_ABORTING = 4
};

struct CmdSlot {
  volatile LONG state;
  LONGLONG deadline;
  Srbext* volatile source;
};

struct NvmeQueuePair {
  TolvaNvmeHbaExt* adapter;
  uint16_t qid;
  uint16_t depth;
  uint32_t numa_node;
  uint32_t kind;
  volatile ULONG* sq_doorbell;
  volatile ULONG* cq_doorbell;
  void* given_sq;
  uint32_t given_sq_bytes;
  void* given_cq;
  uint32_t given_cq_bytes;
  volatile uint8_t active;
  STOR_DPC completion_dpc;
  STOR_DPC lock_dpc;
  uint32_t sq_tail;
  volatile uint32_t sq_head;
  uint32_t cq_head;
  uint16_t phase;
  volatile LONG processing;
  volatile LONG outstanding;
  void* own_mem;
  uint64_t own_mem_pa;
  uint64_t own_mem_bytes;
  NvmeSqe* sq;
  uint64_t sq_pa;
  uint32_t sq_bytes;
  volatile NvmeCqe* cq;
  uint64_t cq_pa;
  uint32_t cq_bytes;
  PVOID timer;
  volatile LONG timer_active;
  volatile LONG timer_running;
  volatile uint32_t last_seen_cq_head;
  volatile LONG cid_counter;
  CmdSlot* slots;
};

struct QueueParams {
  TolvaNvmeHbaExt* adapter;
  uint16_t qid;
  uint16_t depth;
  uint32_t kind;
  volatile ULONG* sq_doorbell;
  volatile ULONG* cq_doorbell;
  void* given_sq;
  uint32_t given_sq_bytes;
  void* given_cq;
  uint32_t given_cq_bytes;
  uint32_t numa_node;
};

constexpr uint32_t kAnyNode = 0x80000000;
// The time-out watch fires this long after it is armed; a command counts as
// late this long after its submission.
constexpr uint64_t kWatchPeriodUs = 30'000'000;
constexpr uint64_t kWatchToleranceUs = 5'000'000;
constexpr LONGLONG kCommandDeadlineSeconds = 30;

NvmeQueuePair* create_queue(const QueueParams& p);
void destroy_queue(NvmeQueuePair* q);
// Destroys every I/O queue and clears the adapter's references to them.
void destroy_io_queues(TolvaNvmeHbaExt* a);
void destroy_all_queues(TolvaNvmeHbaExt* a);

// 0 when the command is in the queue, else the refusal's SRB status.
uint8_t submit(NvmeQueuePair* q, Srbext* ctx);
void reap(NvmeQueuePair* q, uint32_t budget);
uint32_t abort_outstanding(NvmeQueuePair* q, uint8_t srb_status);
// Internal queue, then admin queue.
uint32_t abort_adapter(TolvaNvmeHbaExt* a, uint8_t srb_status);

// The MSI-X message routine.
BOOLEAN message_interrupt(PVOID device_extension, ULONG message_id);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_QUEUE_PAIR_H_
