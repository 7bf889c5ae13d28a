#include "engine/gpu/device/member_queue.h"

#include <atomic>
#include <cstring>

#include "engine/gpu/device/device_clock.h"
#include "engine/gpu/device/device_image.h"
#include "engine/gpu/device/device_module.h"

namespace tolva::device {
namespace {

constexpr uint64_t kTimeoutNanos = 5'000'000'000ull;
constexpr uint64_t kStopTimeoutNanos = 300'000'000ull;
constexpr uint32_t kDriveSqBytes = 32768;
constexpr uint32_t kDriveCqBytes = 8192;

struct MemberQueueState {
  uint16_t sq_tail;
  uint16_t cq_head;
  uint8_t flipped;       // the ring wrapped an odd number of times: new entries carry phase 0
  uint8_t unsynced;      // the tail was written again at a start and has not come back to 0 since
  uint16_t outstanding;  // sent and not yet completed
  uint16_t unacked;      // reaped, and the drive not yet told by the head doorbell
};
// Each queue's state lies on a cache line of its own: a drive's queues are
// the serving blocks' (one queue id each), and packed they would pass one
// line between the blocks with every command.
struct alignas(64) PaddedQueueState {
  MemberQueueState state;
};
static_assert(sizeof(PaddedQueueState) == kMemberQueueStateBytes);

struct QueueRecord {
  uint64_t sq, sq_doorbell, cq, cq_doorbell;
  uint16_t qid;
  bool valid;
};

MemberQueueState* State(int kernel_id, int qid) {
  auto* all = Var<PaddedQueueState[kDriveSlots * kDriveQueueRecords]>("member_queue_state");
  return &(*all)[kernel_id * kDriveQueueRecords + (qid - 1)].state;
}

QueueRecord Record(int kernel_id, int qid) {
  const uint8_t* r =
      *Var<uint8_t[kQueueRecordsSize]>("nvme_qps") +
      (uint64_t(kernel_id) * kDriveQueueRecords + uint64_t(qid - 1)) * kQueueRecordBytes;
  QueueRecord q{};
  std::memcpy(&q.sq_doorbell, r + 8, 8);
  std::memcpy(&q.cq_doorbell, r + 40, 8);
  std::memcpy(&q.sq, r + 64, 8);
  std::memcpy(&q.cq, r + 80, 8);
  std::memcpy(&q.qid, r + 96, 2);
  q.valid = r[99] == 1 && q.qid == qid && q.sq && q.cq && q.sq_doorbell && q.cq_doorbell;
  return q;
}

bool QueueUsable(int kernel_id, int qid) {
  return kernel_id >= 0 && kernel_id < kDriveSlots && qid >= 1 && qid <= kDriveQueueRecords;
}

uint32_t Depth(const MemberIo& io) {
  uint32_t depth = io.qlen_shift >= 2 && io.qlen_shift <= 15 ? 1u << io.qlen_shift : 0;
  return depth > kDriveSqBytes / sizeof(Sqe) ? kDriveSqBytes / sizeof(Sqe) : depth;
}

// ---- The rounds in flight on each queue id ----

using RoundTable = MemberRound* [kDriveQueueRecords][kRoundsPerQueue];

MemberRound** RoundsOf(int qid) {
  return (*Var<RoundTable>("member_rounds"))[qid - 1];
}

bool Enrol(MemberRound* round) {
  MemberRound** rounds = RoundsOf(round->qid);
  for (int i = 0; i < kRoundsPerQueue; ++i)
    if (!rounds[i]) {
      rounds[i] = round;
      return true;
    }
  return false;
}

void Leave(MemberRound* round) {
  MemberRound** rounds = RoundsOf(round->qid);
  for (int i = 0; i < kRoundsPerQueue; ++i)
    if (rounds[i] == round) rounds[i] = nullptr;
}

constexpr uint8_t kNotSent = 0, kSent = 1, kDone = 2;

void Finish(MemberRound* round, int i, uint16_t status) {
  round->ios[i].status = status;
  round->phase[i] = kDone;
  --round->unfinished;
}

// The command `cid` of drive `kernel_id` completed with `status`: the round
// that sent it learns of it. Commands of rounds that timed out find none.
void Deliver(int qid, int kernel_id, uint16_t cid, uint16_t status) {
  MemberRound** rounds = RoundsOf(qid);
  for (int r = 0; r < kRoundsPerQueue; ++r) {
    MemberRound* round = rounds[r];
    if (!round) continue;
    for (int i = 0; i < round->count; ++i)
      if (round->phase[i] == kSent && round->cids[i] == cid &&
          round->ios[i].kernel_id == kernel_id) {
        Finish(round, i, status);
        return;
      }
  }
}

// ---- Submission and completion ----

enum class Sent { kYes, kNoRoom, kNever };

// Tells the drive the completions reaped so far: the head doorbell, which
// gives it their entries back.
void AckCompletions(const QueueRecord& q, MemberQueueState* s) {
  s->unacked = 0;
  std::atomic_ref<uint32_t>(*At<uint32_t>(q.cq_doorbell))
      .store(s->cq_head, std::memory_order_release);
  // The head gives the drive room again; its forwarding may be asleep.
  sim::cuda::WakeWaiters(q.cq_doorbell);
}

// Writes the command at the tail; its command id is the slot.
//
// The first time the tail comes back to 0 after it was written again at a
// start, a flush follows at slot 0, so that the doorbell moves on to 1: a
// drive's doorbell forwarding set up anew starts from a page of zeros and
// passes on only values that change, so a tail of 0 that came before its
// first pass would never reach the drive. The flush's command id (the ring's
// depth) is no slot's, and its completion finds no round.
Sent Submit(MemberIo& io, int qid, uint16_t* cid) {
  if (!QueueUsable(io.kernel_id, qid)) return Sent::kNever;
  QueueRecord q = Record(io.kernel_id, qid);
  uint32_t depth = Depth(io);
  if (!q.valid || depth == 0) return Sent::kNever;
  MemberQueueState* s = State(io.kernel_id, qid);
  if (s->sq_tail >= depth) return Sent::kNever;
  const bool flush_after = s->unsynced && s->sq_tail + 1u == depth;
  // One entry stays free, so the rings never fill up. The completion ring's
  // entries that the drive has not been given back count as taken: with
  // them, every command sent has a free entry to complete into.
  const uint32_t needed = flush_after ? 2u : 1u;
  if (s->outstanding + s->unacked + needed >= depth && s->unacked > 0) AckCompletions(q, s);
  if (s->outstanding + needed >= depth) return Sent::kNoRoom;
  Sqe e{};
  e.opcode = io.opcode;
  e.cid = s->sq_tail;
  e.nsid = io.nsid;
  e.prp1 = io.prp1;
  e.prp2 = io.prp2;
  if (io.opcode == kOpRead || io.opcode == kOpWrite) {
    e.cdw10 = static_cast<uint32_t>(io.lba);
    e.cdw11 = static_cast<uint32_t>(io.lba >> 32);
    e.cdw12 = io.lba_count - 1;
  } else {
    e.cdw10 = io.cdw10;
    e.cdw11 = io.cdw11;
  }
  auto* ring = At<Sqe[kDriveSqBytes / sizeof(Sqe)]>(q.sq);
  std::memcpy(&(*ring)[s->sq_tail], &e, sizeof(e));
  *cid = s->sq_tail;
  s->sq_tail = static_cast<uint16_t>((s->sq_tail + 1) % depth);
  ++s->outstanding;
  if (flush_after) {
    Sqe flush{};
    flush.opcode = kOpFlush;
    flush.cid = static_cast<uint16_t>(depth);
    flush.nsid = io.nsid;
    std::memcpy(&(*ring)[0], &flush, sizeof(flush));
    s->sq_tail = 1;
    ++s->outstanding;
    s->unsynced = 0;
  }
  // The next entry's line is taken now, while the drive is busy with this
  // one: its store then finds it here instead of waiting for the drive's
  // cache to give it up.
  __builtin_prefetch(&(*ring)[s->sq_tail], 1);
  return Sent::kYes;
}

void RingSq(int kernel_id, int qid) {
  QueueRecord q = Record(kernel_id, qid);
  // The entries are visible before the tail that announces them. A full
  // fence here would hold the block until the entries' lines came back from
  // the drive's cache, and then again for the doorbell's (the wake-up's
  // fence after the store is the one the sleepers need).
  std::atomic_thread_fence(std::memory_order_release);
  std::atomic_ref<uint32_t>(*At<uint32_t>(q.sq_doorbell))
      .store(State(kernel_id, qid)->sq_tail, std::memory_order_release);
  // The drive's controller, or the forwarding of its doorbells, may be asleep.
  sim::cuda::WakeWaiters(q.sq_doorbell);
}

// Takes the completions that arrived on queue `qid` of drive `kernel_id`
// (a ring of `depth` entries at most), handing each to its round.
void Reap(int kernel_id, int qid, uint32_t depth) {
  QueueRecord q = Record(kernel_id, qid);
  if (!q.valid) return;
  MemberQueueState* s = State(kernel_id, qid);
  Cqe* ring = *At<Cqe[kDriveCqBytes / sizeof(Cqe)]>(q.cq);
  const uint32_t cq_depth =
      depth < kDriveCqBytes / sizeof(Cqe) ? depth : kDriveCqBytes / sizeof(Cqe);
  uint16_t reaped = 0;
  for (;;) {
    uint16_t phase = s->flipped ? 0 : 1;
    Cqe* c = &ring[s->cq_head];
    uint16_t status = std::atomic_ref<uint16_t>(c->status).load(std::memory_order_acquire);
    if ((status & 1) != phase) break;
    Deliver(qid, kernel_id, c->cid, status >> 1);
    if (s->outstanding > 0) --s->outstanding;
    s->cq_head = static_cast<uint16_t>(s->cq_head + 1);
    if (s->cq_head >= cq_depth) {
      s->cq_head = 0;
      s->flipped ^= 1;
    }
    ++reaped;
  }
  // The head goes to the drive once a quarter of the ring is reaped, not
  // with every reap: each store takes the doorbell's line from the drive,
  // which reads it, and the serving block waits for that. Submit gives the
  // rest back before the entries kept could leave a command without one.
  if (reaped > 0 && (s->unacked += reaped) >= cq_depth / 4) AckCompletions(q, s);
}

// Sends the commands of `round` that have room; each drive that got one
// has its doorbell rung once.
void SendWhatFits(MemberRound* round) {
  static_assert(kDriveSlots <= 32, "a bit per drive");
  uint32_t rung = 0;
  for (int i = 0; i < round->count; ++i) {
    if (round->phase[i] != kNotSent) continue;
    switch (Submit(round->ios[i], round->qid, &round->cids[i])) {
      case Sent::kYes:
        round->phase[i] = kSent;
        rung |= 1u << round->ios[i].kernel_id;
        break;
      case Sent::kNever:
        Finish(round, i, kStatusInternalError);
        break;
      case Sent::kNoRoom:
        break;
    }
  }
  for (; rung != 0; rung &= rung - 1) RingSq(__builtin_ctz(rung), round->qid);
}

}  // namespace

void StartRound(MemberRound* round, MemberIo* ios, int count, int qid) {
  if (count > kMaxRoundIos) count = kMaxRoundIos;
  round->ios = ios;
  round->count = count;
  round->qid = qid;
  round->unfinished = count;
  round->looks = 0;
  round->deadline = 0;  // set at the first look at the clock
  for (int i = 0; i < count; ++i) round->phase[i] = kNotSent;
  if (count == 0) return;
  if (qid < 1 || qid > kDriveQueueRecords || !Enrol(round)) {
    for (int i = 0; i < count; ++i) Finish(round, i, kStatusInternalError);
    return;
  }
  SendWhatFits(round);
}

bool RoundEnded(MemberRound* round) {
  if (round->unfinished > 0) {
    SendWhatFits(round);
    // A queue without room for a command is reaped too: the completions
    // that make room may be of rounds that no one looks at meanwhile.
    uint32_t reaped = 0;
    for (int i = 0; i < round->count; ++i) {
      int k = round->ios[i].kernel_id;
      if (round->phase[i] == kDone || (reaped >> k & 1)) continue;
      reaped |= 1u << k;
      Reap(k, round->qid, Depth(round->ios[i]));
    }
  }
  if (round->unfinished > 0) {
    // The clock and a request to end are looked at now and then: a round
    // waits far longer than a look takes, and a request to end shortens
    // the wait. Most rounds end before the first look at the clock, which
    // starts their time-out: a clock read is a good part of a short
    // round's cost, and a few looks are nothing against the time-out.
    if ((++round->looks & 15) != 0) return false;
    uint64_t now = DeviceNanos();
    if (round->deadline == 0) round->deadline = now + kTimeoutNanos;
    if (EndRequested() && round->deadline > now + kStopTimeoutNanos)
      round->deadline = now + kStopTimeoutNanos;
    if (now < round->deadline) return false;
    for (int i = 0; i < round->count; ++i)
      if (round->phase[i] != kDone) Finish(round, i, kStatusInternalError);
  }
  if (round->count > 0) Leave(round);
  return true;
}

int RoundWaitWords(int qid, uint64_t* addresses, uint32_t* values, int max) {
  int n = 0;
  for (int k = 0; k < kDriveSlots && n < max; ++k) {
    if (!QueueUsable(k, qid) || State(k, qid)->outstanding == 0) continue;
    QueueRecord q = Record(k, qid);
    if (!q.valid) continue;
    uint16_t head = State(k, qid)->cq_head;
    addresses[n] = q.cq + uint64_t(head) * sizeof(Cqe) + 12;
    values[n] =
        std::atomic_ref<uint32_t>(*At<uint32_t>(addresses[n])).load(std::memory_order_acquire);
    ++n;
  }
  return n;
}

// Between two looks at the completion rings: a few looks in a row, then a
// sleep on the entry each ring fills next, which the drive's write of it ends.
void RunMemberIos(MemberIo* ios, int count, int qid) {
  constexpr uint32_t kLooksBeforeSleep = 64;
  constexpr uint32_t kLongestWaitNanos = 200000;
  MemberRound round;
  StartRound(&round, ios, count, qid);
  for (uint32_t idle = 0; !RoundEnded(&round); ++idle) {
    if ((idle & 255) == 0) KeepAlive();
    if (idle < kLooksBeforeSleep) continue;
    uint64_t words[kDriveSlots];
    uint32_t values[kDriveSlots];
    int n = RoundWaitWords(qid, words, values, kDriveSlots);
    sim::cuda::WaitForWrites(words, values, n, kLongestWaitNanos);
  }
}

void ResetMemberRounds() {
  std::memset(Var<RoundTable>("member_rounds"), 0, sizeof(RoundTable));
}

void PrepareMemberQueue(int kernel_id, int qid) {
  if (!QueueUsable(kernel_id, qid)) return;
  QueueRecord q = Record(kernel_id, qid);
  if (!q.valid) return;
  const auto* ring = At<uint8_t[kDriveCqBytes]>(q.cq);
  bool fresh = true;
  for (uint32_t i = 0; i < kDriveCqBytes && fresh; ++i) fresh = (*ring)[i] == 0;
  MemberQueueState* s = State(kernel_id, qid);
  if (fresh) *s = MemberQueueState{};
  // Doorbell forwarding set up anew starts from a page of zeros and passes
  // on only values that change. Written again, each value that is not 0
  // goes to the drive, which holds it already; a tail that then comes back
  // to 0 takes a flush with it (Submit). A head of 0 that is not passed on
  // only delays the drive's view of its free entries until the next head.
  s->unsynced = s->sq_tail != 0;
  std::atomic_ref<uint32_t>(*At<uint32_t>(q.sq_doorbell))
      .store(s->sq_tail, std::memory_order_release);
  AckCompletions(q, s);
  sim::cuda::WakeWaiters(q.sq_doorbell);
}

}  // namespace tolva::device
