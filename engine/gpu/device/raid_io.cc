#include "engine/gpu/device/raid_io.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/gpu/device/device_clock.h"
#include "engine/gpu/device/device_module.h"
#include "engine/gpu/device/dma_window.h"
#include "engine/gpu/device/member_queue.h"
#include "engine/gpu/device/parity.h"
#include "engine/gpu/ipc_page.h"

namespace tolva::device {
namespace {

constexpr uint32_t kBlock = kGroupBlockBytes;
constexpr uint32_t kPrpListFirstPage = kMaxMembers * kBatchRows;  // after the data slots
constexpr int kMaxPrps = vctrl::kMaxTransferBlocks + 1;
constexpr int kRowLocks = 1024;
constexpr uint64_t kRowsPerLock = 512;  // rows one deallocation step holds
constexpr int kAttempts = 3;

// ---- Members ----

bool ReportedGone(const uint8_t* page, int kernel_id) {
  int32_t slot = ipc::Load<int32_t>(page, ipc::kDriveReports + 4 * kernel_id);
  return slot == kDriveFailed || slot == kDriveMissing;
}

bool Readable(const uint8_t* page, const MemberView& m) {
  return m.kernel_id >= 0 && m.state == kDriveOnline && !ReportedGone(page, m.kernel_id);
}
}  // namespace

bool Writable(const uint8_t* page, const MemberView& m) {
  return m.kernel_id >= 0 && (m.state == kDriveOnline || m.state == kDriveRebuild) &&
         !ReportedGone(page, m.kernel_id);
}

namespace {

// Whether the group still serves every block without the member at `index`:
// another readable copy of its mirror, or no more members lost than the
// parity covers. A member that is not readable itself serves no reads.
bool ServesWithout(const uint8_t* page, const GroupView& g, int index) {
  const StripeGeometry& geometry = g.geometry;
  const int n = geometry.member_count;
  if (!Readable(page, g.members[index])) return true;
  if (geometry.mode == kModeRaid10) return Readable(page, g.members[n - 1 - index]);
  int others_readable = 0;
  for (int m = 0; m < n; ++m)
    if (m != index && Readable(page, g.members[m])) ++others_readable;
  if (geometry.mode == kModeRaid1) return others_readable > 0;
  return n - others_readable <= geometry.parity_count;
}

// One word per group serialises the give-up decisions of its blocks: two
// members failing at once must not both see the other still serving.
std::atomic_ref<uint32_t> GiveUpLock(int dg) {
  auto* all = Var<uint32_t[ipc::kDriveGroups]>("give_up_locks");
  return std::atomic_ref<uint32_t>((*all)[dg]);
}

// The member stops being used at once; the host learns of it through its
// slot. The member that the group cannot do without stays: its failed
// command fails the caller's, and what it holds stays readable once the
// fault passes, as a burst of errors over every member often does.
void GiveUp(uint8_t* page, const GroupView& g, const MemberView& m) {
  if (ReportedGone(page, m.kernel_id)) return;
  std::atomic_ref<uint32_t> lock = GiveUpLock(g.dg);
  uint32_t expected = 0;
  while (!lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    std::this_thread::yield();
  }
  const int index = static_cast<int>(&m - g.members);
  if (!ReportedGone(page, m.kernel_id) && ServesWithout(page, g, index))
    ipc::Store<int32_t>(page, ipc::kDriveReports + 4 * m.kernel_id, kDriveFailed);
  lock.store(0, std::memory_order_release);
}

// ---- Scratch ----

uint8_t* SlotBlock(const Scratch& s, int slot, uint32_t row_in_batch) {
  return s.view + (uint64_t(slot) * s.slot_pages + row_in_batch) * kBlock;
}
uint64_t SlotPhysical(const Scratch& s, int slot, uint32_t row_in_batch) {
  return s.physical[uint64_t(slot) * s.slot_pages + row_in_batch];
}

// PRPs of `blocks` blocks whose i-th page is `physical(i)`; the scratch's
// list page `list` when needed.
template <typename Physical>
void FillPrps(const Scratch& s, uint32_t blocks, int list, MemberIo* io, Physical physical) {
  io->prp1 = physical(0);
  io->prp2 = 0;
  if (blocks == 2) io->prp2 = physical(1);
  if (blocks <= 2) return;
  uint64_t list_page = s.prp_lists + uint64_t(list);
  auto* entries = reinterpret_cast<uint64_t*>(s.view + list_page * kBlock);
  for (uint32_t i = 1; i < blocks; ++i) entries[i - 1] = physical(i);
  io->prp2 = s.physical[list_page];
}

// PRPs of `blocks` consecutive scratch blocks; list page `list` when needed.
void ScratchPrps(const Scratch& s, int slot, uint32_t row_in_batch, uint32_t blocks, int list,
                 MemberIo* io) {
  FillPrps(s, blocks, list, io,
           [&](uint32_t i) { return SlotPhysical(s, slot, row_in_batch + i); });
}

MemberIo BlockIo(const MemberView& m, uint8_t opcode, uint64_t member_block, uint32_t blocks) {
  MemberIo io;
  io.kernel_id = m.kernel_id;
  io.nsid = m.nsid;
  io.opcode = opcode;
  io.qlen_shift = m.qlen_shift;
  io.lba = MemberLba(member_block, m.lba_shift);
  io.lba_count = blocks << (kGroupBlockShift - m.lba_shift);
  return io;
}

// ---- The host's data buffer ----

struct HostBuffer {
  uint8_t* pages[kMaxPrps];
  uint64_t physical[kMaxPrps];
  uint32_t first_offset = 0;
  int count = 0;
};

bool ResolvePrps(uint64_t prp1, uint64_t prp2, uint64_t bytes, HostBuffer* b) {
  b->first_offset = static_cast<uint32_t>(prp1 % kPageBytes);
  uint64_t pages = (b->first_offset + bytes + kPageBytes - 1) / kPageBytes;
  if (pages > kMaxPrps) return false;
  uint64_t entries[kMaxPrps];
  entries[0] = prp1 - b->first_offset;
  if (pages == 2) {
    entries[1] = prp2;
  } else if (pages > 2) {
    uint64_t list = prp2;
    for (uint64_t i = 1; i < pages;) {
      if (list % 8) return false;
      uint64_t in_page = (kPageBytes - list % kPageBytes) / 8;
      const uint8_t* view = PoolView(list, in_page * 8);
      if (!view) return false;
      const auto* e = reinterpret_cast<const uint64_t*>(view);
      uint64_t left = pages - i;
      if (left <= in_page) {
        for (uint64_t k = 0; k < left; ++k) entries[i++] = e[k];
        break;
      }
      for (uint64_t k = 0; k + 1 < in_page; ++k) entries[i++] = e[k];
      list = e[in_page - 1];  // the next list page
    }
  }
  for (uint64_t i = 0; i < pages; ++i) {
    if (entries[i] % kPageBytes) return false;
    b->pages[i] = PoolView(entries[i], kPageBytes);
    b->physical[i] = entries[i];
    if (!b->pages[i]) return false;
  }
  b->count = static_cast<int>(pages);
  return true;
}

// Copies one 4 KiB block between the host buffer (block `index` of the
// transfer) and `block`.
void CopyBlock(const HostBuffer& b, uint64_t index, uint8_t* block, bool to_host) {
  uint64_t at = b.first_offset + index * kBlock;
  uint64_t page = at / kPageBytes, offset = at % kPageBytes;
  uint64_t first = kPageBytes - offset;
  if (to_host) {
    std::memcpy(b.pages[page] + offset, block, first);
    if (first < kBlock) std::memcpy(b.pages[page + 1], block + first, kBlock - first);
  } else {
    std::memcpy(block, b.pages[page] + offset, first);
    if (first < kBlock) std::memcpy(block + first, b.pages[page + 1], kBlock - first);
  }
}

// ---- Row locks: writes of one row never interleave, and reads that
// reconstruct never see half a write. Taken in ascending lock order. ----

// A lock word is 0 when free, 1 when held, 2 when held and another block
// may sleep on it: only then does the holder wake anyone when it lets go.
constexpr uint32_t kRowFree = 0, kRowHeld = 1, kRowContended = 2;
constexpr uint32_t kRowWaitNanos = 200000;

// The lock words of one group, looked up once for the rows a step takes.
struct GroupLocks {
  uint32_t* words;
  uint64_t device;  // of words[0], for sleeps and wake-ups
};

GroupLocks LocksOf(int dg) {
  auto* all = Var<uint32_t[ipc::kDriveGroups * kRowLocks]>("row_locks");
  uint64_t offset = uint64_t(dg) * kRowLocks;
  return {*all + offset, sim::cuda::SymbolAddressByName("row_locks") + 4 * offset};
}

std::atomic_ref<uint32_t> RowLock(const GroupLocks& locks, uint32_t index) {
  return std::atomic_ref<uint32_t>(locks.words[index]);
}

void LockOne(const GroupLocks& locks, uint32_t index) {
  std::atomic_ref<uint32_t> lock = RowLock(locks, index);
  uint32_t expected = kRowFree;
  if (lock.compare_exchange_strong(expected, kRowHeld, std::memory_order_acquire)) return;
  // The holder is in the middle of member commands, which take far longer
  // than a look: sleep on the word until it is let go.
  for (uint32_t idle = 0;; ++idle) {
    if (lock.exchange(kRowContended, std::memory_order_acquire) == kRowFree) return;
    if ((idle & 15) == 0) KeepAlive();
    uint64_t address = locks.device + 4 * index;
    uint32_t value = kRowContended;
    sim::cuda::WaitForWrites(&address, &value, 1, kRowWaitNanos);
  }
}

void UnlockOne(const GroupLocks& locks, uint32_t index) {
  if (RowLock(locks, index).exchange(kRowFree, std::memory_order_release) == kRowContended)
    sim::cuda::WakeWaiters(locks.device + 4 * index);
}

void LockRows(int dg, uint64_t r0, uint64_t r1) {
  GroupLocks locks = LocksOf(dg);
  uint32_t a = static_cast<uint32_t>(r0 % kRowLocks), n = static_cast<uint32_t>(r1 - r0);
  if (a + n > kRowLocks) {
    for (uint32_t i = 0; i < a + n - kRowLocks; ++i) LockOne(locks, i);
    for (uint32_t i = a; i < kRowLocks; ++i) LockOne(locks, i);
  } else {
    for (uint32_t i = a; i < a + n; ++i) LockOne(locks, i);
  }
}

// Takes rows [r0, r1) (at most kBatchRows) only when each is free, in the
// order LockRows takes them; else takes none, and `*address` names the word
// another holds, marked so that its holder wakes whoever sleeps on it.
bool TryLockRows(int dg, uint64_t r0, uint64_t r1, uint64_t* address) {
  GroupLocks locks = LocksOf(dg);
  uint32_t a = static_cast<uint32_t>(r0 % kRowLocks), n = static_cast<uint32_t>(r1 - r0);
  uint32_t order[kBatchRows];
  uint32_t wrapped = a + n > kRowLocks ? a + n - kRowLocks : 0;
  for (uint32_t i = 0; i < n; ++i) order[i] = i < wrapped ? i : a + i - wrapped;
  for (uint32_t i = 0; i < n; ++i) {
    std::atomic_ref<uint32_t> lock = RowLock(locks, order[i]);
    uint32_t expected = kRowFree;
    if (lock.compare_exchange_strong(expected, kRowHeld, std::memory_order_acquire)) continue;
    expected = kRowHeld;
    lock.compare_exchange_strong(expected, kRowContended, std::memory_order_relaxed);
    *address = locks.device + 4 * order[i];
    for (uint32_t k = 0; k < i; ++k) UnlockOne(locks, order[k]);
    return false;
  }
  return true;
}

void UnlockRows(int dg, uint64_t r0, uint64_t r1) {
  GroupLocks locks = LocksOf(dg);
  for (uint64_t r = r0; r < r1; ++r) UnlockOne(locks, static_cast<uint32_t>(r % kRowLocks));
}

// ---- One batch of rows ----

struct Batch {
  uint8_t* page;
  const GroupView* group;
  const Scratch* scratch;
  const HostBuffer* host;
  int qid;
  uint64_t first;   // group block of host block 0
  uint64_t s, e;    // group blocks of the batch within the command
  uint64_t r0, r1;  // rows of the batch
  // The host's pages line up with the blocks, so member commands read into
  // and write from them straight (parity modes); otherwise the data goes
  // through the slots.
  bool direct = false;
};

uint64_t BlocksPerRow(const Batch& b) {
  return RowGroupBlocks(b.group->geometry);
}

// The host block that member `m` holds in `row` when it is a data block the
// command covers; false for parity and for blocks outside the command.
bool CoveredBlock(const Batch& b, int m, uint64_t row, uint64_t* host_index) {
  int role = MemberRole(b.group->geometry, row, m);
  if (role < 0) return false;
  uint64_t gb = row * BlocksPerRow(b) + uint64_t(role);
  if (gb < b.s || gb >= b.e) return false;
  *host_index = gb - b.first;
  return true;
}

// Member `m`'s block of `row` as the batch's commands and parity see it:
// the host's page when the batch goes direct and the command covers it, else
// the member's slot.
uint8_t* BlockView(const Batch& b, int m, uint64_t row) {
  uint64_t index;
  if (b.direct && CoveredBlock(b, m, row, &index)) return b.host->pages[index];
  return SlotBlock(*b.scratch, m, static_cast<uint32_t>(row - b.r0));
}

uint64_t BlockPhysical(const Batch& b, int m, uint64_t row) {
  uint64_t index;
  if (b.direct && CoveredBlock(b, m, row, &index)) return b.host->physical[index];
  return SlotPhysical(*b.scratch, m, static_cast<uint32_t>(row - b.r0));
}

// PRPs of member `m`'s blocks of rows [ra, ra + blocks); list page `list`
// when needed.
void MemberPrps(const Batch& b, int m, uint64_t ra, uint32_t blocks, int list, MemberIo* io) {
  FillPrps(*b.scratch, blocks, list, io, [&](uint32_t i) { return BlockPhysical(b, m, ra + i); });
}

// Mirrors and plain stripes (RAID0, 1, 10): column c of every row keeps its
// blocks consecutive on each copy, so a column is one command per copy.
struct Column {
  uint64_t ra, rb;  // rows of the batch that the command touches
  int copies = 0;
  int member[kMaxMembers];
  uint64_t block[kMaxMembers];  // member block of row ra
};

bool ColumnOf(const Batch& b, int c, Column* col) {
  const StripeGeometry& g = b.group->geometry;
  uint64_t d = BlocksPerRow(b);
  uint64_t ra = b.r0, rb = b.r1;
  while (ra < rb && ra * d + c < b.s) ++ra;
  while (rb > ra && (rb - 1) * d + c >= b.e) --rb;
  if (ra >= rb) return false;
  StripePiece p = LocateBlock(g, ra * d + c);
  col->ra = ra;
  col->rb = rb;
  col->copies = 0;
  col->member[col->copies] = p.member;
  col->block[col->copies++] = p.member_block;
  for (int m = 0; m < g.member_count; ++m)
    if ((p.mirror_mask >> m & 1) && m != p.member) {
      col->member[col->copies] = m;
      col->block[col->copies++] = p.mirror_block;
    }
  return true;
}

void MirrorSlotsToHost(const Batch& b) {
  uint64_t d = BlocksPerRow(b);
  for (uint64_t gb = b.s; gb < b.e; ++gb)
    CopyBlock(*b.host, gb - b.first, SlotBlock(*b.scratch, int(gb % d), uint32_t(gb / d - b.r0)),
              true);
}

uint16_t MirrorRead(const Batch& b) {
  const StripeGeometry& g = b.group->geometry;
  for (int c = 0; c < g.data_count; ++c) {
    Column col;
    if (!ColumnOf(b, c, &col)) continue;
    bool read = false;
    for (int k = 0; k < col.copies && !read; ++k) {
      const MemberView& m = b.group->members[col.member[k]];
      if (!Readable(b.page, m)) continue;
      uint32_t blocks = static_cast<uint32_t>(col.rb - col.ra);
      MemberIo io = BlockIo(m, kOpRead, col.block[k], blocks);
      ScratchPrps(*b.scratch, c, static_cast<uint32_t>(col.ra - b.r0), blocks, c, &io);
      RunMemberIos(&io, 1, b.qid);
      if (io.status == kStatusSuccess)
        read = true;
      else
        GiveUp(b.page, *b.group, m);
    }
    if (!read) return kStatusUnrecoveredRead;
  }
  MirrorSlotsToHost(b);
  return kStatusSuccess;
}

// The reads of each column from its first readable copy, in one round;
// -1 when a column has none.
int MirrorFirstReads(const Batch& b, MemberIo* ios, int* member_of) {
  const StripeGeometry& g = b.group->geometry;
  int count = 0;
  for (int c = 0; c < g.data_count; ++c) {
    Column col;
    if (!ColumnOf(b, c, &col)) continue;
    int k = 0;
    while (k < col.copies && !Readable(b.page, b.group->members[col.member[k]])) ++k;
    if (k == col.copies) return -1;
    uint32_t blocks = static_cast<uint32_t>(col.rb - col.ra);
    ios[count] = BlockIo(b.group->members[col.member[k]], kOpRead, col.block[k], blocks);
    ScratchPrps(*b.scratch, c, static_cast<uint32_t>(col.ra - b.r0), blocks, c, &ios[count]);
    member_of[count++] = col.member[k];
  }
  return count;
}

// Fills the slots from the host's data and makes the writes of every copy;
// their number.
int MirrorWriteIos(const Batch& b, MemberIo* ios, int* column_of, bool* online) {
  const StripeGeometry& g = b.group->geometry;
  uint64_t d = BlocksPerRow(b);
  for (uint64_t gb = b.s; gb < b.e; ++gb)
    CopyBlock(*b.host, gb - b.first, SlotBlock(*b.scratch, int(gb % d), uint32_t(gb / d - b.r0)),
              false);
  int count = 0;
  for (int c = 0; c < g.data_count; ++c) {
    Column col;
    if (!ColumnOf(b, c, &col)) continue;
    uint32_t blocks = static_cast<uint32_t>(col.rb - col.ra);
    for (int k = 0; k < col.copies; ++k) {
      const MemberView& m = b.group->members[col.member[k]];
      if (!Writable(b.page, m)) continue;
      ios[count] = BlockIo(m, kOpWrite, col.block[k], blocks);
      ScratchPrps(*b.scratch, c, static_cast<uint32_t>(col.ra - b.r0), blocks, count, &ios[count]);
      column_of[count] = c;
      online[count] = m.state == kDriveOnline;
      ++count;
    }
  }
  return count;
}

// Members whose write failed are given up: the write stands when each
// column kept an online copy.
uint16_t MirrorWriteStatus(const Batch& b, const MemberIo* ios, int count, const int* column_of,
                           const bool* online) {
  const StripeGeometry& g = b.group->geometry;
  bool kept[kMaxMembers] = {};
  for (int i = 0; i < count; ++i) {
    if (ios[i].status != kStatusSuccess) {
      for (int m = 0; m < g.member_count; ++m)
        if (b.group->members[m].kernel_id == ios[i].kernel_id)
          GiveUp(b.page, *b.group, b.group->members[m]);
    } else if (online[i]) {
      kept[column_of[i]] = true;
    }
  }
  for (int c = 0; c < g.data_count; ++c) {
    Column col;
    if (ColumnOf(b, c, &col) && !kept[c]) return kStatusWriteFault;
  }
  return kStatusSuccess;
}

uint16_t MirrorWrite(const Batch& b) {
  MemberIo ios[2 * kMaxMembers];
  int column_of[2 * kMaxMembers];
  bool online[2 * kMaxMembers];
  int count = MirrorWriteIos(b, ios, column_of, online);
  RunMemberIos(ios, count, b.qid);
  return MirrorWriteStatus(b, ios, count, column_of, online);
}

// Parity modes (RAID5, 6): slot m holds member m's blocks of the batch rows.
int StripIndex(const StripeGeometry& g, uint64_t row, int member) {
  int role = MemberRole(g, row, member);
  if (role >= 0) return role;
  if (role == kRoleP) return g.data_count;
  if (role == kRoleQ) return g.data_count + 1;
  return -1;
}

// Rebuilds the strips of `row` that lie on members outside `have`; false
// when more are lost than the parity covers.
bool Reconstruct(const Batch& b, uint64_t row, const bool* have) {
  const StripeGeometry& g = b.group->geometry;
  uint8_t* strips[kMaxMembers];
  int lost[2] = {-1, -1}, lost_count = 0;
  for (int m = 0; m < g.member_count; ++m) {
    int k = StripIndex(g, row, m);
    if (k < 0) return false;
    strips[k] = SlotBlock(*b.scratch, m, static_cast<uint32_t>(row - b.r0));
    if (!have[m]) {
      if (lost_count == g.parity_count) return false;
      lost[lost_count++] = k;
    }
  }
  if (lost_count == 0) return true;
  if (g.parity_count == 1) return RecoverRaid5(strips, g.data_count, lost[0], kBlock);
  return RecoverRaid6(strips, g.data_count, lost[0], lost[1], kBlock);
}

// Reads rows [ra, rb) of the members in `want` into their slots; members that
// fail are given up and taken out of `have`. True when every read succeeded.
int ReadIos(const Batch& b, uint64_t ra, uint64_t rb, const bool* want, const bool* have,
            MemberIo* ios, int* member_of) {
  const StripeGeometry& g = b.group->geometry;
  int count = 0;
  uint32_t blocks = static_cast<uint32_t>(rb - ra);
  for (int m = 0; m < g.member_count; ++m) {
    if (!want[m] || !have[m]) continue;
    ios[count] = BlockIo(b.group->members[m], kOpRead, RowMemberBlock(g, ra), blocks);
    MemberPrps(b, m, ra, blocks, count, &ios[count]);
    member_of[count++] = m;
  }
  return count;
}

// Members whose command failed are given up and taken out of `have`; true
// when none failed.
bool Settle(const Batch& b, const MemberIo* ios, int count, const int* member_of, bool* have) {
  bool all = true;
  for (int i = 0; i < count; ++i)
    if (ios[i].status != kStatusSuccess) {
      GiveUp(b.page, *b.group, b.group->members[member_of[i]]);
      have[member_of[i]] = false;
      all = false;
    }
  return all;
}

bool ReadMembers(const Batch& b, uint64_t ra, uint64_t rb, const bool* want, bool* have) {
  MemberIo ios[kMaxMembers];
  int member_of[kMaxMembers];
  int count = ReadIos(b, ra, rb, want, have, ios, member_of);
  RunMemberIos(ios, count, b.qid);
  return Settle(b, ios, count, member_of, have);
}

void Usable(const Batch& b, bool* have, int* missing) {
  *missing = 0;
  for (int m = 0; m < b.group->geometry.member_count; ++m) {
    have[m] = Readable(b.page, b.group->members[m]);
    if (!have[m]) ++*missing;
  }
}

void ParitySlotsToHost(const Batch& b) {
  const StripeGeometry& g = b.group->geometry;
  uint64_t d = BlocksPerRow(b);
  for (uint64_t gb = b.s; gb < b.e; ++gb)
    CopyBlock(*b.host, gb - b.first,
              SlotBlock(*b.scratch, DataMember(g, gb / d, int(gb % d)), uint32_t(gb / d - b.r0)),
              true);
}

uint16_t ParityRead(const Batch& b) {
  const StripeGeometry& g = b.group->geometry;
  uint64_t d = BlocksPerRow(b);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool have[kMaxMembers], want[kMaxMembers] = {};
    int missing;
    Usable(b, have, &missing);
    if (missing > g.parity_count) return kStatusUnrecoveredRead;
    bool degraded = false;
    for (uint64_t gb = b.s; gb < b.e; ++gb) {
      int m = DataMember(g, gb / d, int(gb % d));
      want[m] = true;
      degraded = degraded || !have[m];
    }
    if (degraded)
      for (int m = 0; m < g.member_count; ++m) want[m] = true;
    // Reconstruction works on the slots; a healthy read lands in the host's
    // pages.
    Batch read = b;
    read.direct = b.direct && !degraded;
    if (!ReadMembers(read, b.r0, b.r1, want, have)) continue;
    if (degraded)
      for (uint64_t r = b.r0; r < b.r1; ++r)
        if (!Reconstruct(b, r, have)) return kStatusUnrecoveredRead;
    if (!read.direct) ParitySlotsToHost(b);
    return kStatusSuccess;
  }
  return kStatusUnrecoveredRead;
}

void ComputeParity(const Batch& b, uint64_t row) {
  const StripeGeometry& g = b.group->geometry;
  uint32_t at = static_cast<uint32_t>(row - b.r0);
  const uint8_t* data[kMaxMembers];
  for (int k = 0; k < g.data_count; ++k) data[k] = BlockView(b, DataMember(g, row, k), row);
  uint8_t* p = SlotBlock(*b.scratch, ParityMember(g, row), at);
  if (g.parity_count == 1)
    XorParity(data, g.data_count, p, kBlock);
  else
    PqParity(data, g.data_count, p, SlotBlock(*b.scratch, QMember(g, row), at), kBlock);
}

// With every member readable: reads into the slots, in one round, the data
// blocks of the `count` rows that the command leaves as they are. True when
// every read succeeded; a member that failed is given up and out of `have`.
int UncoveredIos(const Batch& b, const uint64_t* rows, int count, MemberIo* ios, int* member_of) {
  const StripeGeometry& g = b.group->geometry;
  int n = 0;
  for (int i = 0; i < count; ++i)
    for (int m = 0; m < g.member_count; ++m) {
      uint64_t index;
      if (MemberRole(g, rows[i], m) < 0 || CoveredBlock(b, m, rows[i], &index)) continue;
      ios[n] = BlockIo(b.group->members[m], kOpRead, RowMemberBlock(g, rows[i]), 1);
      ios[n].prp1 = SlotPhysical(*b.scratch, m, static_cast<uint32_t>(rows[i] - b.r0));
      member_of[n++] = m;
    }
  return n;
}

bool ReadUncovered(const Batch& b, const uint64_t* rows, int count, bool* have) {
  MemberIo ios[2 * kMaxMembers];
  int member_of[2 * kMaxMembers];
  int n = UncoveredIos(b, rows, count, ios, member_of);
  RunMemberIos(ios, n, b.qid);
  return Settle(b, ios, n, member_of, have);
}

// The rows of the batch that the command covers only in part; their number.
int PartialRows(const Batch& b, uint64_t* partial) {
  uint64_t d = BlocksPerRow(b);
  int count = 0;
  if (b.s > b.r0 * d) partial[count++] = b.r0;
  if (b.e < b.r1 * d && (count == 0 || partial[0] != b.r1 - 1)) partial[count++] = b.r1 - 1;
  return count;
}

// Rows of a batch a write fills at a time: the rows it covers whole need
// none of the members' data, so they are filled while the strips of the
// rows covered in part are read.
enum class Rows { kAll, kWhole, kPartial };

// The host's data in the slots unless it goes direct, and the parity, of
// the batch's rows that `rows` names.
void FillRows(const Batch& b, Rows rows) {
  const StripeGeometry& g = b.group->geometry;
  uint64_t d = BlocksPerRow(b);
  uint64_t partial[2];
  int partial_count = PartialRows(b, partial);
  auto chosen = [&](uint64_t row) {
    if (rows == Rows::kAll) return true;
    bool in_part = false;
    for (int i = 0; i < partial_count; ++i) in_part = in_part || partial[i] == row;
    return in_part == (rows == Rows::kPartial);
  };
  if (!b.direct)
    for (uint64_t gb = b.s; gb < b.e; ++gb)
      if (chosen(gb / d))
        CopyBlock(
            *b.host, gb - b.first,
            SlotBlock(*b.scratch, DataMember(g, gb / d, int(gb % d)), uint32_t(gb / d - b.r0)),
            false);
  for (uint64_t r = b.r0; r < b.r1; ++r)
    if (chosen(r)) ComputeParity(b, r);
}

// The rows `rows` names filled, and the writes of every writable member;
// their number.
int ParityWriteIos(const Batch& b, Rows rows, MemberIo* ios, int* member_of) {
  const StripeGeometry& g = b.group->geometry;
  FillRows(b, rows);
  int count = 0;
  uint32_t blocks = static_cast<uint32_t>(b.r1 - b.r0);
  for (int m = 0; m < g.member_count; ++m) {
    const MemberView& mv = b.group->members[m];
    if (!Writable(b.page, mv)) continue;
    ios[count] = BlockIo(mv, kOpWrite, RowMemberBlock(g, b.r0), blocks);
    MemberPrps(b, m, b.r0, blocks, count, &ios[count]);
    member_of[count++] = m;
  }
  return count;
}

// What the survivors hold is consistent: new data and the parity of it,
// less the members that failed. It is enough when no more are gone than the
// parity covers.
uint16_t ParityWriteStatus(const Batch& b, const MemberIo* ios, int count, const int* member_of,
                           const bool* have, int missing) {
  const StripeGeometry& g = b.group->geometry;
  int lost = missing;
  for (int i = 0; i < count; ++i)
    if (ios[i].status != kStatusSuccess) {
      GiveUp(b.page, *b.group, b.group->members[member_of[i]]);
      if (have[member_of[i]]) ++lost;
    }
  return lost > g.parity_count ? kStatusWriteFault : kStatusSuccess;
}

uint16_t ParityWrite(const Batch& b) {
  const StripeGeometry& g = b.group->geometry;
  bool have[kMaxMembers];
  int missing = 0;
  // Reads for the parity go to the slots, never over the host's new data.
  Batch slots = b;
  slots.direct = false;
  // Rows the command covers only in part keep their other strips: read them
  // (or rebuild them from the survivors) before the parity is made anew.
  for (int attempt = 0;; ++attempt) {
    Usable(b, have, &missing);
    if (missing > g.parity_count || attempt == kAttempts) return kStatusWriteFault;
    bool all = true, failed = false;
    uint64_t partial[2];
    int partial_count = PartialRows(b, partial);
    if (partial_count == 0) break;
    if (missing == 0) {
      // The parity of a row is that of all its data: only the strips the
      // command keeps need reading.
      if (ReadUncovered(b, partial, partial_count, have)) break;
      continue;
    }
    bool want[kMaxMembers];
    for (int m = 0; m < g.member_count; ++m) want[m] = true;
    for (int i = 0; i < partial_count && all; ++i)
      all = ReadMembers(slots, partial[i], partial[i] + 1, want, have);
    if (!all) continue;
    for (int i = 0; i < partial_count && !failed; ++i) failed = !Reconstruct(b, partial[i], have);
    if (failed) return kStatusWriteFault;
    break;
  }
  MemberIo ios[kMaxMembers];
  int member_of[kMaxMembers];
  int count = ParityWriteIos(b, Rows::kAll, ios, member_of);
  RunMemberIos(ios, count, b.qid);
  return ParityWriteStatus(b, ios, count, member_of, have, missing);
}

uint16_t RunBatch(const Batch& b, bool write) {
  bool parity = b.group->geometry.parity_count > 0;
  if (write) return parity ? ParityWrite(b) : MirrorWrite(b);
  return parity ? ParityRead(b) : MirrorRead(b);
}

// ---- Commands ----

// The checks of a read or write before any member command, the host's
// buffer, and the group blocks [*first, *end) it covers; 0 when it may go on,
// else its status.
uint16_t PrepareReadWrite(const GroupView& group, const Sqe& c, const vctrl::NamespaceEntry& ns,
                          HostBuffer* host, uint64_t* first, uint64_t* end) {
  bool write = c.opcode == kOpWrite;
  uint64_t slba = uint64_t(c.cdw11) << 32 | c.cdw10;
  uint32_t nlb = (c.cdw12 & 0xFFFF) + 1;
  if (nlb > vctrl::kMaxTransferBlocks) return kStatusInvalidField | kStatusDoNotRetry;
  StripeCursor cursor;
  VdExtent vd{ns.first_block, ns.block_num};
  if (!StartCursor(group.geometry, vd, slba, nlb, &cursor))
    return kStatusLbaOutOfRange | kStatusDoNotRetry;
  if (write && group.read_only) return kStatusReadOnlyRange | kStatusDoNotRetry;
  if (!ResolvePrps(c.prp1, c.prp2, uint64_t(nlb) * kBlock, host))
    return kStatusDataTransferError | kStatusDoNotRetry;
  *first = ns.first_block + slba;
  *end = *first + nlb;
  return 0;
}

// The batch of rows from `r0` of a command over group blocks [first, end).
Batch BatchAt(uint8_t* page, const GroupView& group, const Scratch& scratch, const HostBuffer& host,
              int qid, uint64_t first, uint64_t end, uint64_t r0) {
  uint64_t d = RowGroupBlocks(group.geometry);
  uint64_t row_end = (end - 1) / d + 1;
  uint64_t r1 = r0 + scratch.slot_pages < row_end ? r0 + scratch.slot_pages : row_end;
  Batch b{page, &group, &scratch, &host, qid, first, 0, 0, r0, r1};
  b.s = first > r0 * d ? first : r0 * d;
  b.e = end < r1 * d ? end : r1 * d;
  b.direct = host.first_offset == 0 && group.geometry.parity_count > 0;
  return b;
}

uint16_t ServeReadWrite(uint8_t* page, const GroupView& group, const Sqe& c,
                        const vctrl::NamespaceEntry& ns, int qid, const Scratch& scratch) {
  HostBuffer host;
  uint64_t first, end;
  if (uint16_t status = PrepareReadWrite(group, c, ns, &host, &first, &end)) return status;
  uint64_t d = RowGroupBlocks(group.geometry);
  uint64_t row_end = (end - 1) / d + 1;
  for (uint64_t r0 = first / d; r0 < row_end;) {
    Batch b = BatchAt(page, group, scratch, host, qid, first, end, r0);
    LockRows(group.dg, b.r0, b.r1);
    uint16_t status = RunBatch(b, c.opcode == kOpWrite);
    UnlockRows(group.dg, b.r0, b.r1);
    if (status != kStatusSuccess) return status;
    r0 = b.r1;
  }
  return kStatusSuccess;
}

int FlushIos(uint8_t* page, const GroupView& group, MemberIo* ios, int* member_of) {
  int count = 0;
  for (int m = 0; m < group.geometry.member_count; ++m) {
    const MemberView& mv = group.members[m];
    if (!Writable(page, mv)) continue;
    ios[count] = BlockIo(mv, kOpFlush, 0, 0);
    member_of[count++] = m;
  }
  return count;
}

uint16_t FlushStatus(uint8_t* page, const GroupView& group, const MemberIo* ios, int count,
                     const int* member_of) {
  int flushed = 0;
  for (int i = 0; i < count; ++i) {
    if (ios[i].status == kStatusSuccess)
      ++flushed;
    else
      GiveUp(page, group, group.members[member_of[i]]);
  }
  return flushed > 0 ? kStatusSuccess : kStatusWriteFault;
}

uint16_t ServeFlush(uint8_t* page, const GroupView& group, int qid) {
  MemberIo ios[kMaxMembers];
  int member_of[kMaxMembers];
  int count = FlushIos(page, group, ios, member_of);
  RunMemberIos(ios, count, qid);
  return FlushStatus(page, group, ios, count, member_of);
}

// Deallocates member blocks [first, first + blocks) of every writable
// member, and the copies' region of RAID10 too; members that fail are
// given up. False when too few members kept up.
bool DeallocateMembers(uint8_t* page, const GroupView& group, uint64_t first, uint64_t blocks,
                       int qid, const Scratch& scratch) {
  const StripeGeometry& g = group.geometry;
  int regions = g.mode == kModeRaid10 ? 2 : 1;
  MemberIo ios[2 * kMaxMembers];
  int member_of[2 * kMaxMembers];
  int count = 0;
  for (int region = 0; region < regions; ++region)
    for (int m = 0; m < g.member_count; ++m) {
      const MemberView& mv = group.members[m];
      if (!Writable(page, mv)) continue;
      // One range per command, in a page of its own after the PRP lists.
      uint64_t at = kPrpListFirstPage + 2 * kMaxMembers + count;
      uint8_t* range = scratch.view + at * kBlock;
      uint32_t lbas = static_cast<uint32_t>(blocks << (kGroupBlockShift - mv.lba_shift));
      uint64_t lba = MemberLba(first + (region ? g.mirror_base : 0), mv.lba_shift);
      std::memset(range, 0, 16);
      std::memcpy(range + 4, &lbas, 4);
      std::memcpy(range + 8, &lba, 8);
      ios[count] = BlockIo(mv, kOpDatasetManagement, 0, 0);
      ios[count].cdw10 = 0;        // one range
      ios[count].cdw11 = 1u << 2;  // deallocate
      ios[count].prp1 = scratch.physical[at];
      member_of[count++] = m;
    }
  RunMemberIos(ios, count, qid);
  bool kept[kMaxMembers] = {};
  for (int i = 0; i < count; ++i) kept[member_of[i]] = true;
  for (int i = 0; i < count; ++i)
    if (ios[i].status != kStatusSuccess) {
      GiveUp(page, group, group.members[member_of[i]]);
      kept[member_of[i]] = false;
    }
  int lost = 0;
  for (int m = 0; m < g.member_count; ++m) lost += kept[m] ? 0 : 1;
  int tolerated = g.mode == kModeRaid1    ? g.member_count - 1
                  : g.mode == kModeRaid10 ? g.member_count / 2
                                          : g.parity_count;
  return lost <= tolerated;
}

// Deallocation of whole stripe rows: every member of them reads zeros
// afterwards, which is consistent parity and equal copies. What a range
// covers of a row only in part keeps its blocks; a deallocation is a hint.
uint16_t ServeDatasetManagement(uint8_t* page, const GroupView& group, const Sqe& c,
                                const vctrl::NamespaceEntry& ns, int qid, const Scratch& scratch) {
  uint32_t ranges = (c.cdw10 & 0xFF) + 1;
  const uint8_t* list = PoolView(c.prp1, ranges * 16);
  if (!list || c.prp1 % kPageBytes + ranges * 16 > kPageBytes)
    return kStatusDataTransferError | kStatusDoNotRetry;
  uint64_t slba[256];
  uint32_t blocks[256];
  for (uint32_t i = 0; i < ranges; ++i) {
    std::memcpy(&blocks[i], list + i * 16 + 4, 4);
    std::memcpy(&slba[i], list + i * 16 + 8, 8);
    if (slba[i] > ns.block_num || blocks[i] > ns.block_num - slba[i])
      return kStatusLbaOutOfRange | kStatusDoNotRetry;
  }
  if (!(c.cdw11 & (1u << 2))) return kStatusSuccess;  // hints only
  if (group.read_only) return kStatusReadOnlyRange | kStatusDoNotRetry;
  uint64_t d = RowGroupBlocks(group.geometry);
  for (uint32_t i = 0; i < ranges; ++i) {
    uint64_t first = ns.first_block + slba[i], end = first + blocks[i];
    uint64_t r0 = (first + d - 1) / d, r1 = end / d;
    for (uint64_t r = r0; r < r1; r += kRowsPerLock) {
      uint64_t re = r + kRowsPerLock < r1 ? r + kRowsPerLock : r1;
      LockRows(group.dg, r, re);
      bool kept =
          DeallocateMembers(page, group, RowMemberBlock(group.geometry, r), re - r, qid, scratch);
      UnlockRows(group.dg, r, re);
      if (!kept) return kStatusWriteFault;
    }
  }
  return kStatusSuccess;
}

// The namespace `command` names; 0, or the status of a bad one.
uint16_t NamespaceOf(const Sqe& command, const vctrl::NamespaceEntry* namespaces,
                     vctrl::NamespaceEntry* ns) {
  if (command.nsid == 0 || command.nsid > vctrl::kNamespaces)
    return kStatusInvalidNamespace | kStatusDoNotRetry;
  std::memcpy(ns, &namespaces[command.nsid - 1], sizeof(*ns));
  if (ns->block_num == 0) return kStatusInvalidNamespace | kStatusDoNotRetry;
  return 0;
}

// ---- Background rows ----

// Writes rows [ra, rb) of the members in `to` from their slots; failures
// give the member up. True when every write succeeded.
bool WriteMembers(const Batch& b, const bool* to) {
  const StripeGeometry& g = b.group->geometry;
  MemberIo ios[kMaxMembers];
  int member_of[kMaxMembers];
  int count = 0;
  uint32_t blocks = static_cast<uint32_t>(b.r1 - b.r0);
  for (int m = 0; m < g.member_count; ++m) {
    if (!to[m] || !Writable(b.page, b.group->members[m])) continue;
    ios[count] = BlockIo(b.group->members[m], kOpWrite, RowMemberBlock(g, b.r0), blocks);
    ScratchPrps(*b.scratch, m, 0, blocks, count, &ios[count]);
    member_of[count++] = m;
  }
  RunMemberIos(ios, count, b.qid);
  bool all = true;
  for (int i = 0; i < count; ++i)
    if (ios[i].status != kStatusSuccess) {
      GiveUp(b.page, *b.group, b.group->members[member_of[i]]);
      all = false;
    }
  return all;
}

// Parity rows: slot m holds member m's blocks of the rows.
bool ParityRows(const Batch& b, RowWork work, bool repair, FoundInconsistency found) {
  const StripeGeometry& g = b.group->geometry;
  bool have[kMaxMembers], want[kMaxMembers], to[kMaxMembers] = {};
  int missing;
  Usable(b, have, &missing);
  for (int m = 0; m < g.member_count; ++m) want[m] = true;
  if (missing > g.parity_count) return false;
  if (!ReadMembers(b, b.r0, b.r1, want, have)) return false;
  if (work == RowWork::kRebuild) {
    for (uint64_t r = b.r0; r < b.r1; ++r)
      if (!Reconstruct(b, r, have)) return false;
    for (int m = 0; m < g.member_count; ++m)
      to[m] = !have[m] && b.group->members[m].state == kDriveRebuild;
    return WriteMembers(b, to);
  }
  if (missing > 0) return work == RowWork::kCheck;  // nothing to compare with or to make
  uint8_t saved[2][kBlock];
  bool any_fixed = false;
  for (uint64_t r = b.r0; r < b.r1; ++r) {
    uint32_t at = static_cast<uint32_t>(r - b.r0);
    uint8_t* p = SlotBlock(*b.scratch, ParityMember(g, r), at);
    uint8_t* q = g.parity_count == 2 ? SlotBlock(*b.scratch, QMember(g, r), at) : nullptr;
    std::memcpy(saved[0], p, kBlock);
    if (q) std::memcpy(saved[1], q, kBlock);
    ComputeParity(b, r);
    bool same =
        std::memcmp(saved[0], p, kBlock) == 0 && (!q || std::memcmp(saved[1], q, kBlock) == 0);
    if (work == RowWork::kCheck && !same) {
      found(r, repair);
      any_fixed = any_fixed || repair;
      if (!repair) {
        std::memcpy(p, saved[0], kBlock);
        if (q) std::memcpy(q, saved[1], kBlock);
      }
    }
  }
  if (work == RowWork::kCheck && !any_fixed) return true;
  for (uint64_t r = b.r0; r < b.r1; ++r) {
    to[ParityMember(g, r)] = true;
    if (g.parity_count == 2) to[QMember(g, r)] = true;
  }
  return WriteMembers(b, to);
}

// Mirrors, column by column (a RAID10 member's primary and copy regions
// differ): slot 0 holds the source copy's blocks, slot 1 a copy being
// compared.
bool MirrorRows(const Batch& b, RowWork work, bool repair, FoundInconsistency found) {
  constexpr int kDataSlot = 0, kCompareSlot = 1;
  const StripeGeometry& g = b.group->geometry;
  uint32_t blocks = static_cast<uint32_t>(b.r1 - b.r0);
  for (int c = 0; c < g.data_count; ++c) {
    Column col;
    if (!ColumnOf(b, c, &col)) continue;
    int source = -1;
    for (int k = 0; k < col.copies && source < 0; ++k)
      if (Readable(b.page, b.group->members[col.member[k]])) source = k;
    if (source < 0) return false;
    const MemberView& from = b.group->members[col.member[source]];
    MemberIo io = BlockIo(from, kOpRead, col.block[source], blocks);
    ScratchPrps(*b.scratch, kDataSlot, 0, blocks, 0, &io);
    RunMemberIos(&io, 1, b.qid);
    if (io.status != kStatusSuccess) {
      GiveUp(b.page, *b.group, from);
      return false;
    }
    MemberIo ios[kMaxMembers];
    int count = 0;
    for (int k = 0; k < col.copies; ++k) {
      const MemberView& m = b.group->members[col.member[k]];
      bool target = work == RowWork::kRebuild ? m.state == kDriveRebuild : Readable(b.page, m);
      if (k == source || !target || !Writable(b.page, m)) continue;
      if (work == RowWork::kCheck) {
        MemberIo read = BlockIo(m, kOpRead, col.block[k], blocks);
        ScratchPrps(*b.scratch, kCompareSlot, 0, blocks, 1, &read);
        RunMemberIos(&read, 1, b.qid);
        if (read.status != kStatusSuccess) {
          GiveUp(b.page, *b.group, m);
          return false;
        }
        bool differs = false;
        for (uint32_t i = 0; i < blocks; ++i)
          if (std::memcmp(SlotBlock(*b.scratch, kDataSlot, i),
                          SlotBlock(*b.scratch, kCompareSlot, i), kBlock) != 0) {
            found((col.ra + i) * g.data_count + c, repair);
            differs = true;
          }
        if (!differs || !repair) continue;
      }
      ios[count] = BlockIo(m, kOpWrite, col.block[k], blocks);
      ScratchPrps(*b.scratch, kDataSlot, 0, blocks, 2 + count, &ios[count]);
      ++count;
    }
    RunMemberIos(ios, count, b.qid);
    for (int i = 0; i < count; ++i)
      if (ios[i].status != kStatusSuccess) {
        for (int m = 0; m < g.member_count; ++m)
          if (b.group->members[m].kernel_id == ios[i].kernel_id)
            GiveUp(b.page, *b.group, b.group->members[m]);
        return false;
      }
  }
  return true;
}

}  // namespace

bool BackgroundRows(uint8_t* page, const GroupView& group, RowWork work, uint64_t r0, uint64_t r1,
                    int qid, const Scratch& scratch, bool repair, FoundInconsistency found) {
  uint64_t d = RowGroupBlocks(group.geometry);
  Batch b{page, &group, &scratch, nullptr, qid, r0 * d, r0 * d, r1 * d, r0, r1};
  LockRows(group.dg, r0, r1);
  bool ok = group.geometry.parity_count > 0 ? ParityRows(b, work, repair, found)
                                            : MirrorRows(b, work, repair, found);
  UnlockRows(group.dg, r0, r1);
  return ok;
}

// A command in flight: the batch it is at, and the round of member
// commands that batch waits for.
struct VdCommand {
  enum class Phase : uint8_t { kRows, kRound };  // waits for its rows, or for members
  enum class Work : uint8_t { kRead, kWrite, kFlush };
  Phase phase;
  Work work;
  uint8_t step;  // of the batch: 0 at its start, then one per round
  bool waits;    // for the row lock at `wait_address`
  bool holds_rows;
  uint8_t* page;
  int qid;
  uint64_t first, end;  // group blocks of the command
  uint64_t wait_address;
  GroupView group;
  Scratch scratch;
  HostBuffer host;
  Batch batch;
  int count;
  int missing;
  MemberIo ios[2 * kMaxMembers];
  int member_of[2 * kMaxMembers];  // or the column of a mirror write
  bool online[2 * kMaxMembers];
  bool have[kMaxMembers];
  MemberRound round;
};

namespace {

constexpr uint32_t kCommandPages = kScratchPages / kCommandsInFlight;

// Place `index`'s part of the block's scratch: as many rows per batch as
// the slots of `members` members leave room for beside their PRP lists.
Scratch CommandScratch(const Scratch& block, int index, int members) {
  Scratch s;
  s.view = block.view + uint64_t(index) * kCommandPages * kBlock;
  s.physical = block.physical + uint64_t(index) * kCommandPages;
  uint32_t rows = (kCommandPages - 2 * uint32_t(members)) / uint32_t(members);
  s.slot_pages = rows < kBatchRows ? rows : kBatchRows;
  s.prp_lists = uint32_t(members) * s.slot_pages;
  return s;
}

void Launch(VdCommand* vd, uint8_t step) {
  vd->step = step;
  vd->phase = VdCommand::Phase::kRound;
  StartRound(&vd->round, vd->ios, vd->count, vd->qid);
}

uint64_t RowEnd(const VdCommand* vd) {
  return (vd->end - 1) / RowGroupBlocks(vd->group.geometry) + 1;
}

// A read of one block, on members whose logical block is a whole group
// block, goes to its member without the row while the member serves it: the
// one member command reads one logical block, which a drive writes whole, so
// a write of the row leaves it as it was or as the write has it. The row
// would only keep the read waiting, and cost every such read a lock word that
// another block last held. Other reads take their rows, so that none returns
// some of a write and not the rest; a read that must rebuild its block from
// the others takes them first, at this step, and is then carried out whole.
constexpr uint8_t kReadWholeStep = 2;

bool MembersReadWholeBlocks(const GroupView& group) {
  for (int m = 0; m < group.geometry.member_count; ++m)
    if (group.members[m].lba_shift != kGroupBlockShift) return false;
  return true;
}

bool TakesRows(const VdCommand* vd) {
  return vd->work != VdCommand::Work::kRead || vd->end - vd->first > 1 ||
         vd->step == kReadWholeStep || !MembersReadWholeBlocks(vd->group);
}

// Ends the batch with `status`: true when the command ends with it.
bool EndBatch(VdCommand* vd, uint16_t status, uint16_t* out) {
  if (vd->holds_rows) UnlockRows(vd->group.dg, vd->batch.r0, vd->batch.r1);
  vd->holds_rows = false;
  if (status != kStatusSuccess || vd->batch.r1 >= RowEnd(vd)) {
    *out = status;
    return true;
  }
  vd->batch = BatchAt(vd->page, vd->group, vd->scratch, vd->host, vd->qid, vd->first, vd->end,
                      vd->batch.r1);
  vd->phase = VdCommand::Phase::kRows;
  vd->step = 0;
  return false;
}

// A member missing or failing: the batch is carried out whole, with its
// rows still held, the way a command served alone does it.
bool Whole(VdCommand* vd, uint16_t* out) {
  return EndBatch(vd, RunBatch(vd->batch, vd->work == VdCommand::Work::kWrite), out);
}

// A member missing or failing: the read's batch is carried out whole, with
// its rows, at once when it holds them, else once it has taken them (while
// it waits for them, as before its first step, it holds nothing).
bool ReadWhole(VdCommand* vd, uint16_t* out) {
  if (vd->holds_rows) return Whole(vd, out);
  vd->phase = VdCommand::Phase::kRows;
  vd->step = kReadWholeStep;
  return false;
}

bool AdvanceMirrorRead(VdCommand* vd, uint16_t* out) {
  const Batch& b = vd->batch;
  if (vd->step == kReadWholeStep) return Whole(vd, out);
  if (vd->step == 0) {
    vd->count = MirrorFirstReads(b, vd->ios, vd->member_of);
    if (vd->count < 0) return EndBatch(vd, kStatusUnrecoveredRead, out);
    Launch(vd, 1);
    return false;
  }
  bool all = true;
  for (int i = 0; i < vd->count; ++i)
    if (vd->ios[i].status != kStatusSuccess) {
      GiveUp(vd->page, vd->group, vd->group.members[vd->member_of[i]]);
      all = false;
    }
  if (!all) return ReadWhole(vd, out);
  MirrorSlotsToHost(b);
  return EndBatch(vd, kStatusSuccess, out);
}

bool AdvanceParityRead(VdCommand* vd, uint16_t* out) {
  const Batch& b = vd->batch;
  const StripeGeometry& g = vd->group.geometry;
  if (vd->step == kReadWholeStep) return Whole(vd, out);
  if (vd->step == 0) {
    Usable(b, vd->have, &vd->missing);
    if (vd->missing > 0) return ReadWhole(vd, out);
    bool want[kMaxMembers] = {};
    uint64_t d = BlocksPerRow(b);
    for (uint64_t gb = b.s; gb < b.e; ++gb) want[DataMember(g, gb / d, int(gb % d))] = true;
    vd->count = ReadIos(b, b.r0, b.r1, want, vd->have, vd->ios, vd->member_of);
    Launch(vd, 1);
    return false;
  }
  if (!Settle(b, vd->ios, vd->count, vd->member_of, vd->have)) return ReadWhole(vd, out);
  if (!b.direct) ParitySlotsToHost(b);
  return EndBatch(vd, kStatusSuccess, out);
}

bool AdvanceMirrorWrite(VdCommand* vd, uint16_t* out) {
  const Batch& b = vd->batch;
  if (vd->step == 0) {
    vd->count = MirrorWriteIos(b, vd->ios, vd->member_of, vd->online);
    Launch(vd, 1);
    return false;
  }
  return EndBatch(vd, MirrorWriteStatus(b, vd->ios, vd->count, vd->member_of, vd->online), out);
}

// Rows covered in part have the strips the command keeps read first (step
// 1), while the rows covered whole are filled; then every member is written
// (step 2).
bool AdvanceParityWrite(VdCommand* vd, uint16_t* out) {
  const Batch& b = vd->batch;
  if (vd->step == 0) {
    Usable(b, vd->have, &vd->missing);
    if (vd->missing > 0) return Whole(vd, out);
    uint64_t partial[2];
    int partial_count = PartialRows(b, partial);
    if (partial_count > 0) {
      vd->count = UncoveredIos(b, partial, partial_count, vd->ios, vd->member_of);
      Launch(vd, 1);
      FillRows(b, Rows::kWhole);
      return false;
    }
  } else if (vd->step == 2) {
    return EndBatch(
        vd, ParityWriteStatus(b, vd->ios, vd->count, vd->member_of, vd->have, vd->missing), out);
  } else if (!Settle(b, vd->ios, vd->count, vd->member_of, vd->have)) {
    return Whole(vd, out);
  }
  // A member may have gone while the strips were read.
  Usable(b, vd->have, &vd->missing);
  if (vd->missing > 0) return Whole(vd, out);
  vd->count =
      ParityWriteIos(b, vd->step == 0 ? Rows::kAll : Rows::kPartial, vd->ios, vd->member_of);
  Launch(vd, 2);
  return false;
}

// Goes on after the rows were taken or a round ended: true when the
// command ended, with its status in `*out`.
bool Advance(VdCommand* vd, uint16_t* out) {
  bool parity = vd->group.geometry.parity_count > 0;
  switch (vd->work) {
    case VdCommand::Work::kFlush:
      *out = FlushStatus(vd->page, vd->group, vd->ios, vd->count, vd->member_of);
      return true;
    case VdCommand::Work::kRead:
      return parity ? AdvanceParityRead(vd, out) : AdvanceMirrorRead(vd, out);
    case VdCommand::Work::kWrite:
      return parity ? AdvanceParityWrite(vd, out) : AdvanceMirrorWrite(vd, out);
  }
  return true;
}

}  // namespace

size_t VdCommandBytes() {
  return sizeof(VdCommand);
}

VdCommand* CommandOfBlock(int block, int index) {
  auto* pool = Var<VdCommand[ipc::kMaxPrimaryBlocks * kCommandsInFlight]>("vd_commands");
  return &(*pool)[block * kCommandsInFlight + index];
}

Started StartCommand(VdCommand* vd, int index, uint8_t* page, const GroupView& group, const Sqe& c,
                     const vctrl::NamespaceEntry* namespaces, int qid, const Scratch& scratch,
                     uint16_t* status) {
  if (c.opcode == kOpDatasetManagement) return Started::kServeAlone;
  if (c.opcode != kOpRead && c.opcode != kOpWrite && c.opcode != kOpFlush) {
    *status = kStatusInvalidOpcode | kStatusDoNotRetry;
    return Started::kFinished;
  }
  vd->page = page;
  vd->qid = qid;
  vd->group = group;
  vd->scratch = CommandScratch(scratch, index, group.geometry.member_count);
  vd->waits = false;
  vd->holds_rows = false;
  if (c.opcode == kOpFlush) {
    vd->work = VdCommand::Work::kFlush;
    vd->count = FlushIos(page, vd->group, vd->ios, vd->member_of);
    Launch(vd, 1);
    return Started::kInFlight;
  }
  vctrl::NamespaceEntry ns;
  *status = NamespaceOf(c, namespaces, &ns);
  if (*status == 0) *status = PrepareReadWrite(vd->group, c, ns, &vd->host, &vd->first, &vd->end);
  if (*status != 0) return Started::kFinished;
  vd->work = c.opcode == kOpWrite ? VdCommand::Work::kWrite : VdCommand::Work::kRead;
  vd->batch = BatchAt(page, vd->group, vd->scratch, vd->host, qid, vd->first, vd->end,
                      vd->first / RowGroupBlocks(group.geometry));
  vd->phase = VdCommand::Phase::kRows;
  vd->step = 0;
  return Started::kInFlight;
}

Stepped StepCommand(VdCommand* vd, bool ending, uint16_t* status, bool* dropped) {
  *dropped = false;
  if (vd->phase == VdCommand::Phase::kRows) {
    // Nothing of this batch is on the members yet: the command is taken
    // again at the next launch.
    if (ending) {
      *dropped = true;
      return Stepped::kFinished;
    }
    if (TakesRows(vd)) {
      vd->waits = !TryLockRows(vd->group.dg, vd->batch.r0, vd->batch.r1, &vd->wait_address);
      if (vd->waits) return Stepped::kWaiting;
      vd->holds_rows = true;
    }
  } else if (!RoundEnded(&vd->round)) {
    return Stepped::kWaiting;
  }
  return Advance(vd, status) ? Stepped::kFinished : Stepped::kMoved;
}

bool CommandWaitWord(const VdCommand* vd, uint64_t* address, uint32_t* value) {
  if (vd->phase != VdCommand::Phase::kRows || !vd->waits) return false;
  *address = vd->wait_address;
  *value = kRowContended;
  return true;
}

bool GroupActive(const uint8_t* page, int dg) {
  return ipc::Load<uint8_t>(
             page, ipc::kLiveRecords + dg * ipc::kRecordSize + ipc::kRecordMemberCount) != 0;
}

bool ReadGroup(const uint8_t* page, int dg, GroupView* group) {
  const uint8_t* r = page + ipc::kLiveRecords + dg * ipc::kRecordSize;
  if (!GroupActive(page, dg)) return false;
  if (!GeometryFromRecord(r, &group->geometry)) return false;
  group->dg = dg;
  std::memcpy(&group->state, r + 2, 2);
  group->read_only = r[6] & 1;
  for (int m = 0; m < group->geometry.member_count; ++m) {
    const uint8_t* e = r + 32 + 8 * m;
    MemberView& v = group->members[m];
    v.kernel_id = e[0] < kDriveSlots ? e[0] : -1;
    v.state = e[1];
    v.lba_shift = e[3] >> 4;
    v.qlen_shift = e[3] & 15;
    std::memcpy(&v.nsid, e + 4, 4);
    if (v.lba_shift < 9 || v.lba_shift > 12) v.kernel_id = -1;
  }
  return true;
}

bool ScratchOfBlock(int block, Scratch* scratch) {
  PoolPages pages;
  if (!GpuPoolPages(uint64_t(block) * kScratchPages, kScratchPages, &pages)) return false;
  scratch->view = pages.view;
  scratch->physical = pages.physical;
  scratch->slot_pages = kBatchRows;
  scratch->prp_lists = kPrpListFirstPage;
  return true;
}

uint16_t ServeCommand(uint8_t* page, const GroupView& group, const Sqe& command,
                      const vctrl::NamespaceEntry* namespaces, int qid, const Scratch& scratch) {
  if (command.opcode == kOpFlush) return ServeFlush(page, group, qid);
  if (command.opcode != kOpRead && command.opcode != kOpWrite &&
      command.opcode != kOpDatasetManagement)
    return kStatusInvalidOpcode | kStatusDoNotRetry;
  vctrl::NamespaceEntry ns;
  if (uint16_t status = NamespaceOf(command, namespaces, &ns)) return status;
  if (command.opcode == kOpDatasetManagement)
    return ServeDatasetManagement(page, group, command, ns, qid, scratch);
  return ServeReadWrite(page, group, command, ns, qid, scratch);
}

void ResetRowLocks() {
  auto* locks = Var<uint32_t[ipc::kDriveGroups * kRowLocks]>("row_locks");
  std::memset(locks, 0, sizeof(*locks));
}

}  // namespace tolva::device
