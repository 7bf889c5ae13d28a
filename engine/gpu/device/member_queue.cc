#include "engine/gpu/device/member_queue.h"

#include <atomic>
#include <cstring>

#include "engine/gpu/device/device_clock.h"
#include "engine/gpu/device/device_module.h"

namespace tolva::device {
namespace {

constexpr size_t kRecordBytes = 128;
constexpr uint64_t kTimeoutNanos = 5'000'000'000ull;
constexpr uint64_t kStopTimeoutNanos = 300'000'000ull;
constexpr uint32_t kDriveSqBytes = 32768;
constexpr uint32_t kDriveCqBytes = 8192;

struct QueueState {
  uint16_t sq_tail;
  uint16_t cq_head;
  uint8_t flipped;  // the ring wrapped an odd number of times: new entries carry phase 0
  uint8_t reserved[3];
};

struct QueueRecord {
  uint64_t sq, sq_doorbell, cq, cq_doorbell;
  uint16_t qid;
  bool valid;
};

QueueState* State(int kernel_id, int qid) {
  auto* all = Var<QueueState[kDriveSlots * kDriveQueueRecords]>("member_queue_state");
  return &(*all)[kernel_id * kDriveQueueRecords + (qid - 1)];
}

QueueRecord Record(int kernel_id, int qid) {
  uint64_t at = sim::cuda::SymbolAddressByName("nvme_qps") +
                (uint64_t(kernel_id) * kDriveQueueRecords + uint64_t(qid - 1)) * kRecordBytes;
  const uint8_t* r = At<uint8_t[kRecordBytes]>(at)[0];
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

// Writes the command at the tail; its command id is the slot. False when
// the queue is missing or full.
bool Submit(MemberIo& io, int qid, uint16_t* cid) {
  if (!QueueUsable(io.kernel_id, qid)) return false;
  QueueRecord q = Record(io.kernel_id, qid);
  uint32_t depth = Depth(io);
  if (!q.valid || depth == 0) return false;
  QueueState* s = State(io.kernel_id, qid);
  if (s->sq_tail >= depth) return false;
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
  return true;
}

void RingSq(int kernel_id, int qid) {
  QueueRecord q = Record(kernel_id, qid);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::atomic_ref<uint32_t>(*At<uint32_t>(q.sq_doorbell))
      .store(State(kernel_id, qid)->sq_tail, std::memory_order_release);
  // The drive's controller, or the forwarding of its doorbells, may be asleep.
  sim::cuda::WakeWaiters(q.sq_doorbell);
}

// The completion side of a member queue that a round of commands waits on,
// looked up once for the round rather than at every look.
struct CompletionSide {
  int kernel_id = -1;
  QueueState* state = nullptr;
  Cqe* ring = nullptr;
  uint64_t ring_address = 0;
  uint32_t* doorbell = nullptr;
  uint64_t doorbell_address = 0;
  uint32_t depth = 0;
};

CompletionSide OpenCompletions(int kernel_id, int qid, uint32_t depth) {
  QueueRecord q = Record(kernel_id, qid);
  CompletionSide c;
  c.kernel_id = kernel_id;
  c.state = State(kernel_id, qid);
  c.ring = *At<Cqe[kDriveCqBytes / sizeof(Cqe)]>(q.cq);
  c.ring_address = q.cq;
  c.doorbell = At<uint32_t>(q.cq_doorbell);
  c.doorbell_address = q.cq_doorbell;
  c.depth = depth < kDriveCqBytes / sizeof(Cqe) ? depth : kDriveCqBytes / sizeof(Cqe);
  return c;
}

// Takes the completions that arrived on the member's queue, marking the
// commands of `ios` that they finish.
void Reap(MemberIo* ios, const uint16_t* cids, bool* done, int count, const CompletionSide& q) {
  QueueState* s = q.state;
  const int kernel_id = q.kernel_id;
  const uint32_t cq_depth = q.depth;
  bool moved = false;
  for (;;) {
    uint16_t phase = s->flipped ? 0 : 1;
    Cqe* c = &q.ring[s->cq_head];
    uint16_t status = std::atomic_ref<uint16_t>(c->status).load(std::memory_order_acquire);
    if ((status & 1) != phase) break;
    for (int i = 0; i < count; ++i)
      if (!done[i] && ios[i].kernel_id == kernel_id && cids[i] == c->cid) {
        ios[i].status = status >> 1;
        done[i] = true;
      }
    s->cq_head = static_cast<uint16_t>(s->cq_head + 1);
    if (s->cq_head >= cq_depth) {
      s->cq_head = 0;
      s->flipped ^= 1;
    }
    moved = true;
  }
  if (moved) {
    std::atomic_ref<uint32_t>(*q.doorbell).store(s->cq_head, std::memory_order_release);
    // The head gives the drive room again; its forwarding may be asleep.
    sim::cuda::WakeWaiters(q.doorbell_address);
  }
}

// Between two looks at the completion rings of the drives in `rung`: a few
// looks in a row, then a sleep on the entry each ring fills next, which the
// drive's write of it ends.
constexpr uint32_t kLooksBeforeSleep = 64;
constexpr uint32_t kLongestWaitNanos = 200000;
void AwaitCompletions(const CompletionSide* queues, int queue_count, uint32_t idle) {
  if (idle < kLooksBeforeSleep) return;
  uint64_t entries[kDriveSlots];
  uint32_t seen[kDriveSlots];
  for (int i = 0; i < queue_count; ++i) {
    const CompletionSide& q = queues[i];
    uint16_t head = q.state->cq_head;
    entries[i] = q.ring_address + uint64_t(head) * sizeof(Cqe) + 12;
    seen[i] = std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t*>(&q.ring[head])[3])
                  .load(std::memory_order_acquire);
  }
  sim::cuda::WaitForWrites(entries, seen, queue_count, kLongestWaitNanos);
}

}  // namespace

void RunMemberIos(MemberIo* ios, int count, int qid) {
  constexpr int kMax = 96;
  uint16_t cids[kMax] = {};
  bool done[kMax] = {};
  bool rung[kDriveSlots] = {};
  if (count > kMax) count = kMax;
  for (int i = 0; i < count; ++i) {
    if (!Submit(ios[i], qid, &cids[i])) {
      ios[i].status = kStatusInternalError;
      done[i] = true;
    } else {
      rung[ios[i].kernel_id] = true;
    }
  }
  CompletionSide queues[kDriveSlots];
  int queue_count = 0;
  for (int k = 0; k < kDriveSlots; ++k) {
    if (!rung[k]) continue;
    RingSq(k, qid);
    uint32_t depth = 0;
    for (int i = 0; i < count; ++i)
      if (ios[i].kernel_id == k) depth = Depth(ios[i]);
    queues[queue_count++] = OpenCompletions(k, qid, depth);
  }
  uint64_t start = DeviceNanos();
  uint64_t deadline = start + kTimeoutNanos;
  for (uint32_t idle = 0;; ++idle) {
    bool all = true;
    for (int i = 0; i < queue_count; ++i) Reap(ios, cids, done, count, queues[i]);
    for (int i = 0; i < count; ++i) all = all && done[i];
    if (all) return;
    uint64_t now = DeviceNanos();
    // A request to end shortens the wait; a look now and then finds it in time.
    if ((idle & 15) == 0 && EndRequested() && deadline > now + kStopTimeoutNanos)
      deadline = now + kStopTimeoutNanos;
    if (now >= deadline) break;
    if ((idle & 255) == 0) KeepAlive();
    AwaitCompletions(queues, queue_count, idle);
  }
  for (int i = 0; i < count; ++i)
    if (!done[i]) ios[i].status = kStatusInternalError;
}

void ResetMemberQueueIfFresh(int kernel_id, int qid) {
  if (!QueueUsable(kernel_id, qid)) return;
  QueueRecord q = Record(kernel_id, qid);
  if (!q.valid) return;
  const auto* ring = At<uint8_t[kDriveCqBytes]>(q.cq);
  for (uint32_t i = 0; i < kDriveCqBytes; ++i)
    if ((*ring)[i] != 0) return;
  *State(kernel_id, qid) = QueueState{};
}

}  // namespace tolva::device
