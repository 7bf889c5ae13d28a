/*
 * Builds NVMe admin commands, sends them on the admin queue and waits for the outcome. The
 * wrappers pass a small builder to RunAdmin, which supplies a context if the caller has none, runs
 * the builder and hands the command to sync_command for submission and the timed wait. Results
 * land in the adapter extension, where they set transfer limits and queue counts. The power, write
 * cache and timestamp setters check a->id_ctrl first, so the identify data must be there before
 * they run.
 */
#include "kernel/tolvanvme/admin.h"

#include <cstring>

#include "kernel/tolvanvme/controller.h"
#include "kernel/tolvanvme/messages.h"
#include "kernel/tolvanvme/nvme_commands.h"
#include "kernel/tolvanvme/prp.h"
#include "kernel/tolvanvme/queue_pair.h"
#include "kernel/tolvanvme/registers.h"

namespace tolvanvme {
namespace {

// Multiplies before dividing so that intervals under a second survive: 25,000 ticks at 10 MHz give
// 2,500 us, where dividing first would give 0. A zero frequency yields 0 instead of a division
// fault.
LONGLONG ElapsedUs(TolvaNvmeHbaExt* a, LONGLONG since) {
  LONGLONG frequency = 0, now = 0;
  StorPortQueryPerformanceCounter(a, &frequency, &now);
  return frequency ? (now - since) * 1'000'000 / frequency : 0;
}

// Takes a timed-out command back from the admin queue, or waits for the
// path that already took it to finish with it.
void Reclaim(TolvaNvmeHbaExt* a, Srbext* ctx) {
  NvmeQueuePair* q = ctx->queue;
  uint16_t cid = ctx->sqe.cid;
  // Command ids start at 1, so id 1 lives in slot 0 and id 0 matches no slot.
  if (q && q->slots && cid >= 1 && cid <= q->depth) {
    CmdSlot& slot = q->slots[cid - 1];
    // The exchange picks one owner for the command. If it fails, another path has claimed the
    // slot, and the status that path leaves in the context is what the caller gets, which may even
    // be success.
    if (InterlockedCompareExchange(&slot.state, SLOT_ABORTING, SLOT_SUBMITTED) == SLOT_SUBMITTED) {
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&slot.source), nullptr);
      InterlockedDecrement(&q->outstanding);
      // Goes idle last, after the source is cleared and the count lowered, so the slot is not
      // offered for reuse while it still points at this context.
      InterlockedExchange(&slot.state, SLOT_IDLE);
      ctx->srb_status = SRB_STATUS_TIMEOUT;
      return;
    }
  }
  while (!__atomic_load_n(&ctx->completed, __ATOMIC_ACQUIRE)) StorPortStallExecution(10);
}

// Runs ctx, or a context of its own when none is given.
template <typename Build>
NTSTATUS RunAdmin(TolvaNvmeHbaExt* a, Srbext* ctx, bool poll, Build build,
                  NvmeCqe* result = nullptr) {
  Srbext* own = nullptr;
  if (!ctx) {
    own = alloc_pool_srbext(a, nullptr, false);
    if (!own) return STATUS_INSUFFICIENT_RESOURCES;
    ctx = own;
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // A builder that returns false, for instance because its PRP setup failed, sends nothing and
  // leaves STATUS_UNSUCCESSFUL. SRB errors collapse into that same status; a caller needing the
  // detail must pass its own context and read srb_status.
  if (build(ctx)) {
    uint8_t srb_status = sync_command(a, ctx, poll);
    if (srb_status == SRB_STATUS_SUCCESS) {
      status = STATUS_SUCCESS;
      if (result) *result = ctx->cqe;
    }
  }
  // A context whose PRP list was built but never submitted still owns it.
  if (ctx->prp_list_owned && !ctx->completed) {
    StorPortFreePool(a, ctx->prp_list);
    ctx->prp_list = nullptr;
    ctx->prp_list_owned = 0;
  }
  if (own) free_pool_srbext(own);
  return status;
}

}  // namespace

uint8_t sync_command(TolvaNvmeHbaExt* a, Srbext* ctx, bool poll) {
  // Registers are read only once the device is known to be present. A controller that is not
  // ready, or has no admin queue addresses programmed, could not fetch the command, so it is
  // refused before submission.
  if (!DevicePresent(a) || (ReadReg32(a, kRegCsts) & kCstsRdy) == 0 || ReadReg64(a, kRegAsq) == 0 ||
      ReadReg64(a, kRegAcq) == 0) {
    return SRB_STATUS_ABORTED;
  }
  if (!a->aq) return SRB_STATUS_NO_DEVICE;
  if (uint8_t refused = submit(a->aq, ctx)) return refused;
  // Waited time comes from the clock, not from counted steps, so the wait
  // ends in time even while the DPC watchdog keeps the steps from stalling.
  LONGLONG frequency = 0, start = 0;
  StorPortQueryPerformanceCounter(a, &frequency, &start);
  // The acquire load makes the status and completion entry written before the flag visible here.
  // With poll set, this loop reaps the queue itself; otherwise another path must complete the
  // command.
  while (!__atomic_load_n(&ctx->completed, __ATOMIC_ACQUIRE)) {
    if (ElapsedUs(a, start) > static_cast<LONGLONG>(a->aq_timeout_us)) {
      Reclaim(a, ctx);
      return ctx->srb_status;
    }
    poll_step(a);
    if (poll) reap(a->aq, 0);
  }
  return ctx->srb_status;
}

void apply_mdts(TolvaNvmeHbaExt* a, uint8_t mdts) {
  // Zero means the controller reports no limit, so the current limits stay. Otherwise the value is
  // a power of two: 5 gives 32 pages, and 9 or more gives kMaxCommandPages.
  if (mdts == 0) return;
  uint32_t pages = mdts >= 9 ? kMaxCommandPages : (1u << mdts);
  a->max_pages = pages;
  a->max_bytes = pages * kPage;
}

uint32_t granted_queue_count(uint32_t dw0) {
  uint32_t nsqa = dw0 & 0xFFFF, ncqa = dw0 >> 16;
  // Both counts are zero-based and a pair needs one of each, so the smaller decides: 0x00030007
  // offers 8 submission and 4 completion queues, giving 4.
  uint32_t granted = (nsqa < ncqa ? nsqa : ncqa) + 1;
  return granted > kMaxIoQueues ? kMaxIoQueues : granted;
}

NTSTATUS identify_controller(TolvaNvmeHbaExt* a, Srbext* ctx, void* dest, bool poll) {
  bool own = ctx == nullptr;
  NTSTATUS status = RunAdmin(a, ctx, poll, [&](Srbext* c) {
    BuildIdentify(&c->sqe, 1, 0);
    return prp_from_buffer(c, dest, kPage);
  });
  // Only a call without a context updates the adapter's limits; a caller with its own context just
  // gets the data.
  if (NT_SUCCESS(status) && own) apply_mdts(a, static_cast<uint8_t*>(dest)[kIdMdts]);
  return status;
}

NTSTATUS identify_namespace(TolvaNvmeHbaExt* a, Srbext* ctx, uint32_t nsid, void* dest, bool poll) {
  return RunAdmin(a, ctx, poll, [&](Srbext* c) {
    BuildIdentify(&c->sqe, 0, nsid);
    return prp_from_buffer(c, dest, kPage);
  });
}

NTSTATUS identify_cmdset_controller(TolvaNvmeHbaExt* a, Srbext* ctx, void* dest, bool poll) {
  return RunAdmin(a, ctx, poll, [&](Srbext* c) {
    BuildIdentify(&c->sqe, 6, 0);
    return prp_from_buffer(c, dest, kPage);
  });
}

NTSTATUS active_namespaces(TolvaNvmeHbaExt* a, Srbext* ctx, uint32_t* list, uint32_t* count,
                           bool poll) {
  if (!list) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = RunAdmin(a, ctx, poll, [&](Srbext* c) {
    BuildIdentify(&c->sqe, 2, 0);
    return prp_from_buffer(c, list, kPage);
  });
  if (!NT_SUCCESS(status)) return status;
  // The list ends at the first zero id, but a full page of 1024 ids has no terminator, hence the
  // bound. On failure count is left untouched.
  uint32_t n = 0;
  while (n < 1024 && list[n] != 0) ++n;
  *count = n;
  return STATUS_SUCCESS;
}

NTSTATUS set_queue_count(TolvaNvmeHbaExt* a) {
  NvmeCqe cqe{};
  NTSTATUS status = RunAdmin(
      a, nullptr, false,
      [&](Srbext* c) {
        BuildSetNumberOfQueues(&c->sqe, kMaxIoQueues);
        return true;
      },
      &cqe);
  // A failed command leaves zero queues rather than a count from before.
  a->io_queue_count = NT_SUCCESS(status) ? granted_queue_count(cqe.dw0) : 0;
  return status;
}

NTSTATUS SetInterruptCoalescing(TolvaNvmeHbaExt* a, bool poll) {
  return RunAdmin(a, nullptr, poll, [&](Srbext* c) {
    BuildSetInterruptCoalescing(&c->sqe, a->int_coalescing_entries, a->int_coalescing_time);
    return true;
  });
}

NTSTATUS SetArbitration(TolvaNvmeHbaExt* a, bool poll) {
  return RunAdmin(a, nullptr, poll, [&](Srbext* c) {
    BuildSetArbitration(&c->sqe);
    return true;
  });
}

NTSTATUS SetPowerManagement(TolvaNvmeHbaExt* a, uint32_t power_state, bool poll) {
  // NPSS is the highest state number, itself zero-based: a value of 4 admits states 0 to 4.
  if (a->id_ctrl[kIdNpss] < power_state) return STATUS_INVALID_PARAMETER;
  return RunAdmin(a, nullptr, poll, [&](Srbext* c) {
    BuildSetPowerManagement(&c->sqe, power_state);
    return true;
  });
}

NTSTATUS SetVolatileWriteCache(TolvaNvmeHbaExt* a, bool poll) {
  if ((a->id_ctrl[kIdVwc] & 1) == 0) {
    Report("SetVolatileWriteCache() is not supported!!\n");
    return STATUS_NOT_SUPPORTED;
  }
  return RunAdmin(a, nullptr, poll, [&](Srbext* c) {
    BuildSetVolatileWriteCache(&c->sqe, true);
    return true;
  });
}

NTSTATUS SetSyncHostTime(TolvaNvmeHbaExt* a, bool poll) {
  if ((a->id_ctrl[kIdOncs] & 0x40) == 0) {
    Report("SetSyncHostTime() is not supported!!\n");
    return STATUS_NOT_SUPPORTED;
  }
  LONGLONG now_100ns = 0;
  StorPortQuerySystemTime(a, &now_100ns);
  constexpr LONGLONG kUnixEpoch100ns = 116444736000000000LL;
  // Windows time counts 100 ns units from 1601, so the 1970 offset comes off first. The division
  // drops fractions of a second: 15,999,999 units past 1970 become 1000 ms.
  uint64_t ms = static_cast<uint64_t>((now_100ns - kUnixEpoch100ns) / 10'000'000) * 1000;
  memset(a->dma_scratch, 0, 8);
  memcpy(a->dma_scratch, &ms, 8);
  return RunAdmin(a, nullptr, poll, [&](Srbext* c) {
    BuildSetTimestamp(&c->sqe);
    return prp_from_buffer(c, a->dma_scratch, 8);
  });
}

NTSTATUS create_io_queues(TolvaNvmeHbaExt* a, bool poll) {
  for (int i = 0; i < kMaxIoQueues; ++i) {
    NvmeQueuePair* q = a->io_queues[i];
    if (!q) continue;
    NTSTATUS st = RunAdmin(a, nullptr, poll, [&](Srbext* c) {
      BuildCreateIoCq(&c->sqe, q->qid, q->depth, q->kind, q->cq_pa);
      return true;
    });
    // The completion queue must exist first, because creating a submission queue names the
    // completion queue it reports to.
    if (NT_SUCCESS(st)) {
      st = RunAdmin(a, nullptr, poll, [&](Srbext* c) {
        BuildCreateIoSq(&c->sqe, q->qid, q->depth, q->sq_pa);
        return true;
      });
    }
    // Stops at the first failure. Pairs made earlier remain on the controller and stay counted in
    // queue_pairs_created.
    if (!NT_SUCCESS(st)) return STATUS_REQUEST_ABORTED;
    ++a->queue_pairs_created;
  }
  return STATUS_SUCCESS;
}

}  // namespace tolvanvme
