/*
 * Runs the submission and completion rings shared with the controller. submit claims a command
 * slot, copies the entry and rings the doorbell; an interrupt queues a DPC, and reap matches
 * completion entries to slots and finishes their requests. Slot states are changed by interlocked
 * exchange, so a completion and an abort cannot both finish one request. A timer on admin and
 * internal queues looks for a failed or stalled controller. Other kinds have no slots, and
 * message_interrupt relays the virtual queue's completions instead. Teardown must stop the timer
 * and wait for running passes before memory is freed.
 */
#include "kernel/tolvanvme/queue_pair.h"

#include <cstring>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "kernel/tolvanvme/controller.h"
#include "kernel/tolvanvme/messages.h"
#include "kernel/tolvanvme/registers.h"

namespace tolvanvme {
namespace {

constexpr ULONG kQueueTag = Tag("TNVQ");
constexpr ULONG kSlotTag = Tag("SRBH");
// Bounds the loop in the interrupt routine to 8 entries for each interrupt.
constexpr uint32_t kRelayLimit = 8;

uint64_t RoundUpPage(uint64_t n) {
  return (n + kPage - 1) / kPage * kPage;
}

// Only these kinds can take commands through submit; the others get no slots and no watch timer.
bool HasSlots(uint32_t kind) {
  return kind == QK_ADMIN || kind == QK_INTERNAL;
}

uint64_t QueuePhysOf(TolvaNvmeHbaExt* a, void* va) {
  ULONG length = 0;
  return static_cast<uint64_t>(StorPortGetPhysicalAddress(a, nullptr, va, &length).QuadPart);
}

void CompletionDpc(PSTOR_DPC, PVOID, PVOID arg1, PVOID) {
  // The queue comes from the first argument of StorPortIssueDpc, and budget 0 selects half the
  // depth.
  reap(static_cast<NvmeQueuePair*>(arg1), 0);
}
// Left empty because lock_dpc is not issued here; it only serves as the lock object that a DpcLock
// spin lock requires.
void LockDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {}

void WatchTimer(PVOID device_extension, PVOID context);

void ArmWatch(NvmeQueuePair* q) {
  StorPortRequestTimer(q->adapter, q->timer, WatchTimer, q, kWatchPeriodUs, kWatchToleranceUs);
}

// A command of the queue that is still submitted past its deadline.
bool LateCommand(NvmeQueuePair* q, LONGLONG now) {
  for (uint32_t i = 0; i < q->depth; ++i) {
    CmdSlot& s = q->slots[i];
    if (__atomic_load_n(&s.state, __ATOMIC_SEQ_CST) == SLOT_SUBMITTED && s.deadline < now)
      return true;
  }
  return false;
}

// Fails the outstanding commands when the controller reports a fatal status, or when a command is
// late and the completion head has not moved since the last tick. A slow command on a queue that
// still completes others is therefore not taken for a hang.
void WatchTimer(PVOID device_extension, PVOID context) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  auto* q = static_cast<NvmeQueuePair*>(context);
  if (!a || !q) {
    Report("hbaext is %llx, context is %llx\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a)),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(q)));
    return;
  }
  if (q->active && q->timer_active == 1 && AdapterStateOf(a) == ADAPTER_READY && !IsBusy(a)) {
    // StopWatch waits on this flag before it frees the timer.
    InterlockedExchange(&q->timer_running, 1);
    LONGLONG frequency = 0, now = 0;
    StorPortQueryPerformanceCounter(a, &frequency, &now);
    if (q->outstanding > 0) {
      if (DevicePresent(a) && (ReadReg32(a, kRegCsts) & kCstsCfs)) {
        quiesce_and_abort(a, SRB_STATUS_ERROR);
      } else if (q->cq_head == q->last_seen_cq_head && LateCommand(q, now)) {
        // Set before the abort, so submit refuses new commands while the old ones are being
        // failed.
        InterlockedExchange(&a->timed_out, 1);
        quiesce_and_abort(a, SRB_STATUS_TIMEOUT);
      }
    }
    __atomic_store_n(&q->last_seen_cq_head, q->cq_head, __ATOMIC_RELEASE);
    InterlockedExchange(&q->timer_running, 0);
  }
  // The timer fires once per request, so each tick arms the next one, unless StopWatch has cleared
  // the flag.
  if (q->timer_active == 1) ArmWatch(q);
}

void StartWatch(NvmeQueuePair* q) {
  // A queue whose timer cannot be created stays usable, only without a watch; create_queue does
  // not treat this as a failure.
  if (StorPortInitializeTimer(q->adapter, &q->timer) != STOR_STATUS_SUCCESS || !q->timer) {
    q->timer = nullptr;
    Report(q->kind == QK_ADMIN ? "Create Admin I/O Queue Timer failed\n"
                               : "Create Internal I/O Queue Timer failed\n");
    return;
  }
  // Set before arming, because a tick that finds 0 here neither checks the queue nor arms again.
  InterlockedExchange(&q->timer_active, 1);
  ArmWatch(q);
}

void StopWatch(NvmeQueuePair* q) {
  // Cleared first, so that a tick already running does not arm the timer again after the cancel
  // below.
  InterlockedExchange(&q->timer_active, 0);
  if (!q->timer) return;
  StorPortRequestTimer(q->adapter, q->timer, WatchTimer, q, 0, 0);  // cancels
  while (__atomic_load_n(&q->timer_running, __ATOMIC_SEQ_CST) == 1) poll_step(q->adapter);
  StorPortFreeTimer(q->adapter, q->timer);
  q->timer = nullptr;
}

// Also takes half-built queues, hence the null tests. Rings supplied by the caller are not freed,
// since own_mem is null for them.
void FreeQueue(NvmeQueuePair* q) {
  // No completion pass may still be queued or running on this object.
  while (__atomic_load_n(&q->completion_dpc.Pending, __ATOMIC_SEQ_CST)) StorPortStallExecution(10);
  if (q->own_mem)
    StorPortFreeContiguousMemorySpecifyCache(q->adapter, q->own_mem, q->own_mem_bytes, MmCached);
  if (q->slots) ExFreePoolWithTag(q->slots, kSlotTag);
  ExFreePoolWithTag(q, kQueueTag);
}

bool UseGivenRings(NvmeQueuePair* q) {
  // A ring needs 64 bytes for each submission entry and 16 for each completion entry: depth 256
  // takes 16384 and 4096 bytes.
  if (!q->given_cq || q->given_sq_bytes < uint64_t{q->depth} * sizeof(NvmeSqe) ||
      q->given_cq_bytes < uint64_t{q->depth} * sizeof(NvmeCqe)) {
    return false;
  }
  q->sq = static_cast<NvmeSqe*>(q->given_sq);
  q->sq_bytes = q->given_sq_bytes;
  q->cq = static_cast<volatile NvmeCqe*>(q->given_cq);
  q->cq_bytes = q->given_cq_bytes;
  // Entries left from an earlier life of the ring must not pass for new ones.
  memset(const_cast<NvmeCqe*>(q->cq), 0, q->cq_bytes);
  q->sq_pa = QueuePhysOf(q->adapter, q->sq);
  q->cq_pa = QueuePhysOf(q->adapter, const_cast<NvmeCqe*>(q->cq));
  return q->sq_pa != 0 && q->cq_pa != 0;
}

// Both rings share one contiguous block, each rounded up to whole pages so the completion ring
// starts on a page boundary. Depth 100 needs 6400 and 1600 bytes, which become 8192 and 4096.
bool AllocateRings(NvmeQueuePair* q) {
  uint64_t sq_bytes = RoundUpPage(uint64_t{q->depth} * sizeof(NvmeSqe));
  uint64_t cq_bytes = RoundUpPage(uint64_t{q->depth} * sizeof(NvmeCqe));
  PHYSICAL_ADDRESS lowest{}, highest{}, boundary{};
  // Only memory at or above 4 GiB is asked for, and there is no second try lower down. The -1
  // below sets all bits, which means no upper limit.
  lowest.QuadPart = 0x100000000LL;
  highest.QuadPart = -1;
  PVOID mem = nullptr;
  if (StorPortAllocateContiguousMemorySpecifyCacheNode(q->adapter, sq_bytes + cq_bytes, lowest,
                                                       highest, boundary, MmCached, q->numa_node,
                                                       &mem) != STOR_STATUS_SUCCESS ||
      !mem) {
    return false;
  }
  memset(mem, 0, sq_bytes + cq_bytes);
  // Recorded before the address is checked, so FreeQueue releases the block if that check fails.
  q->own_mem = mem;
  q->own_mem_bytes = sq_bytes + cq_bytes;
  q->own_mem_pa = QueuePhysOf(q->adapter, mem);
  q->sq = static_cast<NvmeSqe*>(mem);
  q->sq_bytes = static_cast<uint32_t>(sq_bytes);
  q->sq_pa = q->own_mem_pa;
  q->cq = reinterpret_cast<volatile NvmeCqe*>(static_cast<uint8_t*>(mem) + sq_bytes);
  q->cq_bytes = static_cast<uint32_t>(cq_bytes);
  q->cq_pa = q->own_mem_pa + sq_bytes;
  return q->own_mem_pa != 0;
}

// Keeps some entries in reserve: an admin queue of depth 64 takes 56 commands. Small queues keep
// one entry free, so depth 8 takes 7, because a full ring would have equal head and tail and look
// empty.
uint32_t OutstandingLimit(const NvmeQueuePair* q) {
  uint32_t reserve = q->kind == QK_ADMIN ? 8 : 32;
  return q->depth > reserve ? q->depth - reserve : q->depth - 1;
}

}  // namespace

NvmeQueuePair* create_queue(const QueueParams& p) {
  auto* q = static_cast<NvmeQueuePair*>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NvmeQueuePair), kQueueTag));
  if (!q) return nullptr;
  // A plain free is enough here, as the queue owns nothing yet. FreeQueue needs the fields and
  // DPCs set up below. A depth under 2 would also make the default budget in reap zero.
  if (!p.adapter || p.depth < 2 || !p.sq_doorbell || !p.cq_doorbell || p.kind > QK_GPU) {
    ExFreePoolWithTag(q, kQueueTag);
    return nullptr;
  }
  q->adapter = p.adapter;
  q->qid = p.qid;
  q->depth = p.depth;
  q->kind = p.kind;
  q->numa_node = p.numa_node;
  q->sq_doorbell = p.sq_doorbell;
  q->cq_doorbell = p.cq_doorbell;
  q->given_sq = p.given_sq;
  q->given_sq_bytes = p.given_sq_bytes;
  q->given_cq = p.given_cq;
  q->given_cq_bytes = p.given_cq_bytes;
  // The rings start zeroed, so their phase bits are 0; the controller writes 1 on its first pass,
  // which marks those entries as new.
  q->phase = 1;
  StorPortInitializeDpc(p.adapter, &q->completion_dpc, CompletionDpc);
  StorPortInitializeDpc(p.adapter, &q->lock_dpc, LockDpc);
  bool rings = p.given_sq ? UseGivenRings(q) : AllocateRings(q);
  if (!rings) {
    FreeQueue(q);
    return nullptr;
  }
  if (HasSlots(q->kind)) {
    q->slots = static_cast<CmdSlot*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CmdSlot) * q->depth, kSlotTag));
    if (!q->slots) {
      FreeQueue(q);
      return nullptr;
    }
    q->active = 1;
    StartWatch(q);
  } else {
    q->active = 1;
  }
  return q;
}

// The order matters: the timer is stopped first, then active is cleared so that new passes return
// at once, then a running pass is waited for, and only then is memory freed.
void destroy_queue(NvmeQueuePair* q) {
  if (!q) return;
  StopWatch(q);
  q->active = 0;
  // A pass that began before the queue went inactive finishes first.
  while (__atomic_load_n(&q->processing, __ATOMIC_SEQ_CST)) StorPortStallExecution(10);
  FreeQueue(q);
}

void destroy_io_queues(TolvaNvmeHbaExt* a) {
  for (int i = 0; i < kMaxIoQueues; ++i) {
    destroy_queue(a->io_queues[i]);
    a->io_queues[i] = nullptr;
  }
  // These pointers are only cleared; the loop above is what destroys I/O queues.
  a->virtual_queue = nullptr;
  a->internal_queue = nullptr;
}

void destroy_all_queues(TolvaNvmeHbaExt* a) {
  destroy_io_queues(a);
  destroy_queue(a->aq);
  a->aq = nullptr;
}

// Returns 0 once the command is in the ring; its result then arrives through reap or
// abort_outstanding. With any other status the ring is unchanged and the caller still has to
// finish the request.
uint8_t submit(NvmeQueuePair* q, Srbext* ctx) {
  if (!q || !q->active || !q->slots) return SRB_STATUS_NO_DEVICE;
  TolvaNvmeHbaExt* a = q->adapter;
  if (__atomic_load_n(&a->timed_out, __ATOMIC_SEQ_CST)) return SRB_STATUS_ERROR;
  if (static_cast<uint16_t>(q->outstanding) >= OutstandingLimit(q)) return SRB_STATUS_BUSY;

  STOR_LOCK_HANDLE lock{};
  StorPortAcquireSpinLock(a, DpcLock, &q->lock_dpc, &lock);
  // Identifiers run from 1 to depth and slot cid - 1 belongs to each: with depth 64, counter 63
  // gives 64 and counter 64 gives 1.
  uint16_t cid = static_cast<uint16_t>(
      static_cast<uint32_t>(InterlockedIncrement(&q->cid_counter)) % q->depth + 1);
  ctx->sqe.cid = cid;
  LONGLONG frequency = 0, now = 0;
  StorPortQueryPerformanceCounter(a, &frequency, &now);
  ctx->queue = q;
  ctx->sq_index = q->sq_tail;
  ctx->sq_slot = &q->sq[q->sq_tail];
  ctx->submit_time = now;

  CmdSlot& slot = q->slots[cid - 1];
  // Only this one slot is tried. If an older command still holds it, the request is answered busy
  // and the tail stays where it was.
  if (InterlockedCompareExchange(&slot.state, SLOT_RESERVED, SLOT_IDLE) != SLOT_IDLE) {
    StorPortReleaseSpinLock(a, &lock);
    return SRB_STATUS_BUSY;
  }
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&slot.source), ctx,
                                        nullptr) != nullptr) {
    Report("CMD Queue state is IDLE, but SourceSrb isn't NULL\n");
    InterlockedExchange(&slot.state, SLOT_IDLE);
    StorPortReleaseSpinLock(a, &lock);
    return SRB_STATUS_BUSY;
  }
  slot.deadline = now + kCommandDeadlineSeconds * frequency;
  // The slot must be marked submitted before the doorbell is rung, or reap could meet the
  // completion first and skip it.
  InterlockedExchange(&slot.state, SLOT_SUBMITTED);
  memcpy(&q->sq[q->sq_tail], &ctx->sqe, sizeof(NvmeSqe));
  InterlockedIncrement(&q->outstanding);
  q->sq_tail = (q->sq_tail + 1) % q->depth;
  // The entry has to be visible in memory before the controller is told about it.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  WriteDoorbell(a, q->sq_doorbell, q->sq_tail);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  StorPortReleaseSpinLock(a, &lock);
  return 0;
}

void reap(NvmeQueuePair* q, uint32_t budget) {
  if (!q || !q->active) return;
  // Only one pass runs on a queue at a time, which is what lets cq_head and phase change without a
  // lock; a second caller leaves at once.
  if (InterlockedCompareExchange(&q->processing, 1, 0) != 0) return;
  if (budget == 0) budget = q->depth / 2;
  uint32_t completed = 0;
  bool consumed = false;
  for (;;) {
    volatile NvmeCqe* e = &q->cq[q->cq_head];
    // The acquire load keeps the rest of the entry from being read before its phase bit is known
    // to be new.
    uint16_t status = __atomic_load_n(&e->status, __ATOMIC_ACQUIRE);
    if ((status & 1) != q->phase) break;
    // Another entry is ready but the budget is spent, so a DPC is queued to carry on and this pass
    // ends.
    if (completed == budget) {
      StorPortIssueDpc(q->adapter, &q->completion_dpc, q, nullptr);
      break;
    }
    NvmeCqe entry;
    memcpy(&entry, const_cast<NvmeCqe*>(e), sizeof(entry));
    // An identifier outside the queue, or one whose slot is not submitted
    // (late entry after an abort), is consumed and skipped.
    if (q->slots && entry.cid >= 1 && entry.cid <= q->depth) {
      CmdSlot& slot = q->slots[entry.cid - 1];
      // abort_outstanding makes the same kind of exchange from SLOT_SUBMITTED, so whichever comes
      // first owns the request.
      if (InterlockedCompareExchange(&slot.state, SLOT_COMPLETING, SLOT_SUBMITTED) ==
          SLOT_SUBMITTED) {
        auto* source = static_cast<Srbext*>(
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&slot.source), nullptr));
        // The source was emptied first because submit expects an idle slot to hold none.
        InterlockedExchange(&slot.state, SLOT_IDLE);
        if (entry.sq_head < q->depth) q->sq_head = entry.sq_head;
        if (source) {
          source->cqe = entry;
          InterlockedDecrement(&q->outstanding);
          complete_request(source, srb_status_from_nvme(entry.status));
          ++completed;
        }
      }
    }
    consumed = true;
    q->cq_head = (q->cq_head + 1) % q->depth;
    // The controller flips the phase bit on each lap: with depth 4, entries 0 to 3 are read with
    // phase 1 and the next lap expects 0.
    if (q->cq_head == 0) q->phase ^= 1;
  }
  // Skipped entries are consumed too, so the controller gets their room back.
  if (consumed) {
    WriteDoorbell(q->adapter, q->cq_doorbell, q->cq_head);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
  }
  InterlockedExchange(&q->processing, 0);
}

// Finishes every submitted command with the given status and returns how many requests that was.
// The controller is not told, so a late completion may still arrive; reap skips it because its
// slot is no longer submitted.
uint32_t abort_outstanding(NvmeQueuePair* q, uint8_t srb_status) {
  if (!q || !q->slots) return 0;
  // A queue that was being taken down stays inactive after the sweep.
  uint8_t was_active = q->active;
  // While this is 0, submit and reap return at their first test and stay out of the sweep.
  q->active = 0;
  uint32_t count = 0;
  if (q->outstanding > 0) {
    for (uint32_t i = 0; i < q->depth; ++i) {
      CmdSlot& slot = q->slots[i];
      if (InterlockedCompareExchange(&slot.state, SLOT_ABORTING, SLOT_SUBMITTED) != SLOT_SUBMITTED)
        continue;
      auto* source = static_cast<Srbext*>(
          InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&slot.source), nullptr));
      InterlockedDecrement(&q->outstanding);
      InterlockedExchange(&slot.state, SLOT_IDLE);
      if (source) {
        complete_request(source, srb_status);
        ++count;
      }
    }
  }
  q->active = was_active;
  return count;
}

// A queue that does not exist counts as 0, so this also works before the internal queue is
// created.
uint32_t abort_adapter(TolvaNvmeHbaExt* a, uint8_t srb_status) {
  return abort_outstanding(a->internal_queue, srb_status) + abort_outstanding(a->aq, srb_status);
}

BOOLEAN message_interrupt(PVOID device_extension, ULONG message_id) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  switch (message_id) {
    case QK_ADMIN:
      // The interrupt only queues the DPC; the entries are handled in reap, outside the interrupt
      // routine.
      if (NvmeQueuePair* q = a->aq) StorPortIssueDpc(a, &q->completion_dpc, q, nullptr);
      break;
    case QK_INTERNAL:
      if (NvmeQueuePair* q = a->internal_queue) StorPortIssueDpc(a, &q->completion_dpc, q, nullptr);
      break;
    case QK_VIRTUAL: {
      NvmeQueuePair* q = a->virtual_queue;
      LONG dg = __atomic_load_n(&a->bound_dg, __ATOMIC_SEQ_CST);
      // A bound_dg of -1 means no id is bound, so there is nobody to notify and the entries stay
      // in the ring.
      if (!q || !q->active || dg == -1) break;
      for (uint32_t n = 0; n < kRelayLimit; ++n) {
        volatile NvmeCqe* e = &q->cq[q->cq_head];
        uint16_t status = __atomic_load_n(&e->status, __ATOMIC_ACQUIRE);
        if ((status & 1) != q->phase) break;
        // Only the command identifier is passed on; this queue has no slots to match it against.
        NotifyVirtNvmePollDg(static_cast<uint32_t>(dg), e->cid);
        q->cq_head = (q->cq_head + 1) % q->depth;
        if (q->cq_head == 0) q->phase ^= 1;
      }
      break;
    }
    default:
      break;
  }
  return TRUE;
}

}  // namespace tolvanvme
