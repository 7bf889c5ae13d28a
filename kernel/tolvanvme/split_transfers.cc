/*
 * Splits transfers too large for one NVMe command, and the deallocation of a whole namespace, into
 * sub-commands under one master request. The master counts the pieces still open and gathers their
 * status, and whichever piece settles last completes it. A builder sets the count to the number of
 * pieces plus one before it submits, and each piece is settled once, by its completion or as a
 * refusal. The builder drops the extra count last and must not touch the master after that, since
 * it may already be completed and freed.
 */
#include "kernel/tolvanvme/split_transfers.h"

#include <cstring>

#include "kernel/tolvanvme/messages.h"
#include "kernel/tolvanvme/nvme_commands.h"
#include "kernel/tolvanvme/prp.h"
#include "kernel/tolvanvme/queue_pair.h"
#include "kernel/tolvanvme/queue_users.h"
#include "kernel/tolvanvme/registers.h"
#include "kernel/tolvanvme/registration.h"

namespace tolvanvme {
namespace {

constexpr ULONG kBounceTag = Tag("TNVM");
constexpr ULONG kRangeTag = Tag("DALC");
constexpr uint32_t kBounceHeader = 32;
// Stands in when the controller reports 0 blocks per range. With 512-byte blocks it is 512 GiB.
constexpr uint32_t kDefaultDmrsl = 0x40000000;
constexpr uint32_t kDefaultDmrl = 256;

// Sits in front of the data in a bounce allocation and keeps what a read needs at completion. The
// length is the caller's, without the padding to a whole block, so copying back does not run past
// the caller's piece. The data starts at kBounceHeader, which the assertion ties to this struct's
// size.
struct BounceHeader {
  uint8_t* piece;
  uint64_t length;
  uint64_t write;
  char marker[8];  // "ILAB"
};
static_assert(sizeof(BounceHeader) == kBounceHeader);

// The controller reads this table straight from memory, so the field order and the 16 bytes are
// fixed by NVMe.
struct DsmRange {
  uint32_t attributes;
  uint32_t blocks;
  uint64_t lba;
};
static_assert(sizeof(DsmRange) == 16);

void MasterDone(Srbext* master) {
  if (master->unsubmitted > 0) {
    Report("MasterSrbext failed before all subcmd submitted. left un-submit subcmds=%d\n",
           static_cast<int>(master->unsubmitted));
  }
}

// The first failure reported by a completion sticks; a refusal overrides.
void RecordCompletionStatus(Srbext* master, uint8_t status) {
  if (status == SRB_STATUS_SUCCESS) return;
  uint8_t expected = SRB_STATUS_SUCCESS;
  // The exchange takes effect only while the status is still success, so pieces finishing at the
  // same moment cannot replace one another's failure. It relies on the builders setting agg_status
  // to SRB_STATUS_SUCCESS first: from 0 it would never match and failures would be lost.
  __atomic_compare_exchange_n(&master->agg_status, &expected, status, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
}

// Gives up one count. A caller that holds no other count must not use the master afterwards.
void Settle(Srbext* master) {
  if (InterlockedDecrement(&master->pending_subcmds) == 0)
    complete_request(master, master->agg_status);
}

// Accounts for pieces that will never reach the queue, with or without a context for the first of
// them. The status and the unsubmitted number are stored before the counts drop, because the last
// Settle may complete the master, which reads both.
void Refused(Srbext* master, Srbext* sub, uint8_t status, LONG pieces) {
  if (sub) complete_request(sub, status);  // frees it and what it holds, without accounting
  __atomic_store_n(&master->agg_status, status, __ATOMIC_SEQ_CST);
  InterlockedExchangeAdd(&master->unsubmitted, pieces);
  for (LONG i = 0; i < pieces; ++i) Settle(master);
}

void SubDone(Srbext* sub) {
  Srbext* master = sub->master;
  if (!master) return;  // refused before submission: accounted by the builder
  auto* bounce = static_cast<BounceHeader*>(sub->attached);
  if (bounce && !bounce->write)
    memcpy(bounce->piece, reinterpret_cast<uint8_t*>(bounce) + kBounceHeader, bounce->length);
  // Recorded before the count drops, since the piece that brings it to zero completes the master
  // with the status found there.
  RecordCompletionStatus(master, sub->srb_status);
  Settle(master);
}

// The master link stays null until SubmitPiece, which is how SubDone tells a piece refused while
// being built from one that was submitted. The context is pool-owned, so complete_request frees
// it.
Srbext* NewSub(Srbext* master) {
  Srbext* sub = alloc_pool_srbext(master->adapter, SubDone, true);
  return sub;
}

// Submits a built piece; a refusal is accounted for at once.
void SubmitPiece(Srbext* master, Srbext* sub) {
  // Set before submission, as the piece may complete before submit_internal returns.
  sub->master = master;
  uint8_t status = submit_internal(sub);
  if (status) {
    // Unlinked again so that completing the sub inside Refused does not settle the piece a second
    // time.
    sub->master = nullptr;
    Refused(master, sub, status, 1);
  }
}

template <typename T>
T Field(const uint8_t* record, uint32_t offset) {
  T v;
  memcpy(&v, record + offset, sizeof(v));
  return v;
}

// Runs from complete_request, after srb_status is set. The status goes into the record before the
// IRP is completed, and the record is not touched after that.
void PassThroughDone(Srbext* master) {
  MasterDone(master);
  auto* record = static_cast<uint8_t*>(master->pass_through);
  master->pass_through = nullptr;
  record[kPtStatus] = master->srb_status;
  PIRP irp = Field<PIRP>(record, kPtIrp);
  irp->IoStatus.Status =
      master->srb_status == SRB_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The record's command, carried by the master itself.
void PassThroughSingle(Srbext* master, bool write, uint64_t lba, uint32_t blocks,
                       const uint64_t* pages) {
  TolvaNvmeHbaExt* a = master->adapter;
  BuildReadWrite(&master->sqe, write, a->nsid, lba, blocks);
  uint8_t status = 0;
  if (!prp_from_pages(master, pages, blocks * a->block_size)) {
    status = SRB_STATUS_INSUFFICIENT_RESOURCES;
  } else {
    status = submit_internal(master);
  }
  // A nonzero status means the queue did not take the command, so no completion will come and the
  // master has to be completed here.
  if (status) complete_request(master, status);
}

// The pieces start at the offset's block and each goes where the one before
// ended: an offset inside a block would move the data, and a range that
// passes the end (or wraps around) would have its first pieces written or
// its later ones land at the start before the drive refuses the rest.
bool InNamespace(const TolvaNvmeHbaExt* a, uint64_t offset, uint64_t length) {
  uint64_t blocks = namespace_blocks(a), first = offset / a->block_size;
  // A partly used last block counts as a whole one. With 1000 blocks, a start at 998 and 1025
  // bytes of 512-byte blocks, the count is 3 against 2 left and the range is refused. Subtracting
  // from the size avoids a sum that could wrap. The block size must not be 0 here, so both callers
  // rule that out first.
  uint64_t count = length / a->block_size + (length % a->block_size != 0);
  return offset % a->block_size == 0 && first <= blocks && count <= blocks - first;
}

}  // namespace

void pass_through_io(TolvaNvmeHbaExt* a, uint8_t* record) {
  Srbext* master = alloc_pool_srbext(a, PassThroughDone, true);
  if (!master) {
    record[kPtStatus] = SRB_STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = Field<PIRP>(record, kPtIrp);
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return;
  }
  master->pass_through = record;
  bool write = record[kPtWrite] == 1;
  uint32_t block = a->block_size;
  uint64_t per_command = block ? piece_bytes(a) / block : 0;
  // Widened to 64 bits before the multiplication so a large page count cannot wrap. An unknown
  // block size makes all three values 0 and is refused below.
  uint64_t total = block ? uint64_t{Field<uint32_t>(record, kPtPageCount)} * kPage / block : 0;
  uint64_t lba = block ? Field<uint64_t>(record, kPtOffset) / block : 0;
  const uint8_t* pages_at = record + kPtPages;
  if (total == 0 || per_command == 0) {
    complete_request(master, SRB_STATUS_ERROR);
    return;
  }
  if (!InNamespace(a, Field<uint64_t>(record, kPtOffset), total * block)) {
    complete_request(master, SRB_STATUS_INVALID_PARAMETER);
    return;
  }
  // The page list is unaligned in the record; each command gets its own copy.
  auto pages_of = [&](uint64_t first_block, uint32_t blocks, uint64_t* out) {
    // Finds the piece's first page from its first block: with 512-byte blocks and 4096-byte pages,
    // block 4096 is at page 512. The count is rounded up and stays within the list, because
    // piece_bytes is at most kMaxCommandPages pages.
    uint64_t first = first_block * block / kPage,
             count = (uint64_t{blocks} * block + kPage - 1) / kPage;
    memcpy(out, pages_at + first * 8, count * 8);
  };
  uint64_t list[kMaxCommandPages];
  if (total <= per_command) {
    master->pending_subcmds = 0;
    pages_of(0, static_cast<uint32_t>(total), list);
    PassThroughSingle(master, write, lba, static_cast<uint32_t>(total), list);
    return;
  }
  // Rounded up: 10000 blocks at 4096 a command make three pieces of 4096, 4096 and 1808.
  LONG pieces = static_cast<LONG>((total + per_command - 1) / per_command);
  master->agg_status = SRB_STATUS_SUCCESS;
  master->pending_subcmds = pieces + 1;  // held open until every piece is built
  for (uint64_t done = 0; done < total;) {
    auto b = static_cast<uint32_t>(total - done < per_command ? total - done : per_command);
    Srbext* sub = NewSub(master);
    if (!sub) {
      // Unlike in internal_io, a refusal here does not end the loop. It settles one piece and the
      // next is still tried.
      Refused(master, nullptr, SRB_STATUS_INSUFFICIENT_RESOURCES, 1);
    } else {
      pages_of(done, b, list);
      BuildReadWrite(&sub->sqe, write, a->nsid, lba + done, b);
      if (prp_from_pages(sub, list, b * block)) {
        SubmitPiece(master, sub);
      } else {
        Refused(master, sub, SRB_STATUS_INSUFFICIENT_RESOURCES, 1);
      }
    }
    done += b;
  }
  Settle(master);
}

uint32_t piece_bytes(const TolvaNvmeHbaExt* a) {
  uint32_t pages = a->max_pages < kMaxCommandPages ? a->max_pages : kMaxCommandPages;
  return pages * kPage;
}

// Accounts for a finished piece without complete_request. It releases nothing, so the
// sub-command's memory stays the caller's concern.
void subcmd_done(Srbext* sub, uint8_t srb_status) {
  sub->srb_status = srb_status;
  SubDone(sub);
}

// A nonzero return comes before the master is set up, so the caller still has to complete it. Once
// the count is set the function returns 0, and later failures arrive through the master's status.
uint8_t internal_io(Srbext* master, const InternalIoRequest& r) {
  TolvaNvmeHbaExt* a = master->adapter;
  if (!AdapterReady(a) || a->block_size == 0) return SRB_STATUS_ERROR;
  if (r.length == 0 || r.length > kMaxInternalIoBytes) return SRB_STATUS_ERROR;
  if (!InNamespace(a, r.offset, r.length)) return SRB_STATUS_INVALID_PARAMETER;
  auto* mdl = static_cast<PMDL>(master->user_mdl);
  if (!mdl || MmGetMdlByteCount(mdl) < r.length) return SRB_STATUS_ERROR;
  // Needed for the bounce copies: a completion can run in another process's context, where the
  // user address would not reach this buffer.
  auto* buffer = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority));
  if (!buffer) return SRB_STATUS_ERROR;
  bool write = r.op == 1;
  uint32_t block = a->block_size;
  uint64_t p = piece_bytes(a);
  LONG pieces = static_cast<LONG>((r.length + p - 1) / p);
  master->on_complete = MasterDone;
  master->agg_status = SRB_STATUS_SUCCESS;
  // One extra count keeps the master open until every piece is built.
  master->pending_subcmds = pieces + 1;
  uint64_t done = 0, offset = r.offset;
  for (LONG i = 0; i < pieces; ++i) {
    uint32_t n = static_cast<uint32_t>(r.length - done < p ? r.length - done : p);
    // Rounds up to whole blocks: 1000 bytes with 512-byte blocks become 1024. When nothing is
    // added the user's pages are used directly, otherwise a bounce buffer takes the piece.
    uint32_t m = (n + block - 1) / block * block;
    Srbext* sub = NewSub(master);
    if (!sub) {
      Refused(master, nullptr, SRB_STATUS_INSUFFICIENT_RESOURCES, pieces - i);
      break;
    }
    BuildReadWrite(&sub->sqe, write, a->nsid, offset / block, m / block);
    bool described;
    if (m == n) {
      described = prp_from_mdl(sub, mdl, static_cast<uint32_t>(done), n);
    } else {
      PVOID raw = nullptr;
      described =
          StorPortAllocatePool(a, kBounceHeader + m, kBounceTag, &raw) == STOR_STATUS_SUCCESS &&
          raw;
      if (described) {
        // Cleared so that the padding of a short write reaches the drive as zeros and not as old
        // pool contents.
        memset(raw, 0, kBounceHeader + m);
        auto* h = static_cast<BounceHeader*>(raw);
        h->piece = buffer + done;
        h->length = n;
        h->write = write;
        memcpy(h->marker, "ILAB", 4);
        if (write) memcpy(static_cast<uint8_t*>(raw) + kBounceHeader, buffer + done, n);
        // Attached before the PRPs are built, so if that fails completing the sub also frees the
        // buffer.
        sub->attached = raw;
        sub->attached_kind = kAttachedStorPool;
        described = prp_from_buffer(sub, static_cast<uint8_t*>(raw) + kBounceHeader, m);
      }
    }
    if (!described) {
      // Counts this piece and all later ones, as the loop ends here.
      Refused(master, sub, SRB_STATUS_INSUFFICIENT_RESOURCES, pieces - i);
      break;
    }
    SubmitPiece(master, sub);
    done += n;
    offset += n;
  }
  Settle(master);
  return 0;
}

// Splits twice: the namespace into ranges of at most r blocks, then the ranges into groups of at
// most c, one command each. At 256 a command, 300 ranges take two groups, of 256 and 44.
uint8_t deallocate_all(Srbext* master) {
  TolvaNvmeHbaExt* a = master->adapter;
  if (!AdapterReady(a)) return SRB_STATUS_ABORTED;
  uint32_t dmrsl;
  memcpy(&dmrsl, a->id_cmdset + 4, 4);
  uint64_t r = dmrsl ? dmrsl : kDefaultDmrsl;
  uint64_t blocks = namespace_blocks(a);
  uint64_t ranges = (blocks + r - 1) / r;
  if (ranges == 0) return SRB_STATUS_ERROR;
  uint32_t c = a->id_cmdset[3] ? a->id_cmdset[3] : kDefaultDmrl;
  // Each group's table is a single page, which limits the ranges whatever the controller allows.
  if (c > kPage / sizeof(DsmRange)) c = kPage / sizeof(DsmRange);
  LONG groups = static_cast<LONG>((ranges + c - 1) / c);
  master->on_complete = MasterDone;
  master->agg_status = SRB_STATUS_SUCCESS;
  master->pending_subcmds = groups + 1;
  uint64_t lba = 0;
  for (LONG g = 0; g < groups; ++g) {
    Srbext* sub = NewSub(master);
    PVOID page = nullptr;
    // Without a sub the allocation is not tried, so no page is left without an owner.
    if (!sub || StorPortAllocatePool(a, kPage, kRangeTag, &page) != STOR_STATUS_SUCCESS || !page) {
      Refused(master, sub, SRB_STATUS_INSUFFICIENT_RESOURCES, groups - g);
      break;
    }
    memset(page, 0, kPage);
    sub->attached = page;
    sub->attached_kind = kAttachedStorPool;
    auto* table = static_cast<DsmRange*>(page);
    uint32_t count = 0;
    while (count < c && lba < blocks) {
      uint64_t n = blocks - lba < r ? blocks - lba : r;
      table[count++] = {0, static_cast<uint32_t>(n), lba};
      lba += n;
    }
    BuildDeallocate(&sub->sqe, a->nsid, count);
    if (!prp_from_buffer(sub, page, kPage)) {
      Refused(master, sub, SRB_STATUS_INSUFFICIENT_RESOURCES, groups - g);
      break;
    }
    // Only a refusal changes this number, so comparing it shows whether SubmitPiece failed.
    // Reading the master is still allowed because the extra count keeps it open.
    LONG before = master->unsubmitted;
    SubmitPiece(master, sub);
    if (master->unsubmitted != before) {
      // The first refused group ends the building; the rest count with it.
      Refused(master, nullptr, master->agg_status, groups - g - 1);
      break;
    }
  }
  Settle(master);
  return 0;
}

}  // namespace tolvanvme
