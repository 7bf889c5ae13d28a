// Device module gpu_queue: the set-up kernels, the two persistent grids and
// the tables the host fills. The primary grid serves the virtual queues of
// every active drive group (each serving block takes commands from any queue,
// with its own GPU queue on every member); both grids stamp their warps'
// heartbeats, end when the requested version differs from the running one or
// the stop or assertion flag is set, and carry out the requests a test posts.

#include <cuda/cuda_registration.h>
#include <cuda/cuda_runtime_api.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "engine/gpu/device/background_pass.h"
#include "engine/gpu/device/device_clock.h"
#include "engine/gpu/device/device_image.h"
#include "engine/gpu/device/device_module.h"
#include "engine/gpu/device/dma_window.h"
#include "engine/gpu/device/member_queue.h"
#include "engine/gpu/device/nvme_wire.h"
#include "engine/gpu/device/raid_io.h"
#include "engine/gpu/device/skeleton_requests.h"
#include "engine/gpu/ipc_page.h"
#include "engine/gpu/virtual_controller.h"

namespace tolva::device {

const char dma_pool = 0;
const char addr_offs = 0;
const char nvme_qps = 0;
const char kern_paddr_tbls = 0;
const char gpu_paddr_tbls = 0;
const char bar1_paddr_base = 0;
const char bar1_gaddr_base = 0;
const char bar1_page_nr = 0;
const char bar1_paddr_tbl = 0;
const char bar1_gaddr_pdprp = 0;
const char bar1_gaddr_pdp2p = 0;
const char bar1_counter_pages = 0;
const char globalPrintfBuffer = 0;
const char printfBufferPtr = 0;
const char printfBufferLength = 0;
const char raid_pool_used = 0;
const char raid_cmd_pool = 0;
const char pjob_pool = 0;

void f78(uint64_t, int) {}
void f79(int, int) {}
void f80() {}
void f81() {}
void gpu_nvme_main(int) {}
void gpu_k2(int) {}

namespace {

const char ipc_page_address = 0;    // set by f78
const char skeleton_requests = 0;   // SkeletonRequests
const char applied_sequence = 0;    // u32: the last request sequence carried out
const char launch_shape = 0;        // LaunchShape, set by f79
const char vqueue_state = 0;        // VirtualQueueState per group and queue
const char vqueue_ready = 0;        // ReadyCompletion window per group and queue
const char groups_seen = 0;         // u8 per group: active in the last launch
const char member_queue_state = 0;  // per drive queue, member_queue.cc
const char row_locks = 0;           // per group and row hash, raid_io.cc
const char give_up_locks = 0;       // per group, raid_io.cc
const char dma_windows = 0;         // the pools as dma_window.cc reads them
const char dma_runs = 0;            // their page runs, dma_window.cc
const char background_pass = 0;     // the launch's pass, background_pass.cc
const char member_rounds = 0;       // rounds in flight per member queue id, member_queue.cc
const char vd_commands = 0;         // commands in flight per serving block, raid_io.cc
const char block_flights = 0;       // BlockFlight per serving block

constexpr uint32_t kMaxPollNanos = 2'000'000;
constexpr uint32_t kVirtualRecords = 2080;
// A queue-pair record; its byte at kRecordValidAt is 1 while the pair is set up.
constexpr uint32_t kRecordValidAt = 99;
constexpr int kCommandsPerSweep = 8;
// Empty sweeps over every queue before a serving block sleeps on the tails:
// the host wakes it, so it need not look for long.
constexpr uint32_t kIdleSweeps = 64;
// Each serving block keeps kCommandsInFlight commands in flight, so a few
// carry a host's usual queue depth; every further block only adds a poller
// that takes processor time from the others.
constexpr int kServingBlocks = 4;

struct LaunchShape {
  int32_t min_queues;
  int32_t primary_blocks;
};

// Any serving block may take a queue's next command, so that the commands of
// one queue run side by side: a block claims the head by an atomic step, and
// the completions go out in the order of the claims (the n-th command taken
// has the n-th slot of the completion ring). A block that finishes a command
// before those taken ahead of it leaves the completion ready in the queue's
// window and goes on serving; whichever block holds the queue's posting turn
// writes every ready completion that is next in order.
//
// Each queue's state has a cache line of its own: the queues of different
// blocks' shares would otherwise pass one line between the blocks with every
// claim and post.
struct alignas(64) VirtualQueueState {
  uint32_t claimed;  // commands taken, modulo two laps of the ring
  uint32_t posted;   // completions written, modulo two laps of the ring
  uint32_t posting;  // 1 while a block writes completions
  // The host's completion head as last read: the ring has room up to it, so
  // the head (a line the host writes) is read again only when it seems full.
  uint32_t cq_head_seen;
};
static_assert(sizeof(VirtualQueueState) == 64);
constexpr uint32_t kTwoLaps = 2 * vctrl::kQueueDepth;
static_assert(vctrl::kQueueDepth <= 0xFFFF, "the head goes into an entry's 16 bits");
constexpr size_t kVirtualQueueStates = ipc::kDriveGroups * vctrl::kQueues;

// A completion waiting for those ahead of it: `tag` is its ordinal + 1 once
// it is filled in, 0 when the place is free.
struct ReadyCompletion {
  uint32_t tag;
  uint16_t cid;
  uint16_t status;
};
// Commands a queue may finish ahead of its oldest unposted one; a block
// further ahead waits for room.
constexpr uint32_t kCompletionWindow = 256;
constexpr size_t kReadyCompletions = kVirtualQueueStates * kCompletionWindow;

thread_local int current_block = -1;
thread_local bool current_primary = false;

uint8_t* IpcPage() {
  uint64_t address = *Var<uint64_t>("ipc_page_address");
  return static_cast<uint8_t*>(sim::cuda::DeviceView(address, ipc::kPageSize));
}

bool ShouldEnd(const uint8_t* page) {
  return ipc::Load<uint64_t>(page, ipc::kRequestedVersion) !=
             ipc::Load<uint64_t>(page, ipc::kRunningVersion) ||
         ipc::AssertedOrStopped(page);
}

struct VirtualQueue {
  uint64_t sq, sq_doorbell, cq, cq_doorbell;
  bool valid;
};

// The records of group `dg`'s virtual queues, 128 bytes each.
const uint8_t* VirtualRecords(int dg) {
  return *Var<uint8_t[kQueueRecordsSize]>("nvme_qps") +
         (kVirtualRecords + uint64_t(dg) * vctrl::kQueues) * kQueueRecordBytes;
}

VirtualQueue VirtualRecord(const uint8_t* records, uint32_t q) {
  const uint8_t* r = records + (q - 1) * kQueueRecordBytes;
  VirtualQueue v{};
  uint16_t qid;
  std::memcpy(&v.sq_doorbell, r + 8, 8);
  std::memcpy(&v.cq_doorbell, r + 40, 8);
  std::memcpy(&v.sq, r + 64, 8);
  std::memcpy(&v.cq, r + 80, 8);
  std::memcpy(&qid, r + 96, 2);
  v.valid = r[kRecordValidAt] == 1 && qid == q && v.sq && v.cq && v.sq_doorbell && v.cq_doorbell;
  return v;
}

VirtualQueueState* QueueState(int dg, uint32_t q) {
  return &(
      *Var<VirtualQueueState[kVirtualQueueStates]>("vqueue_state"))[dg * vctrl::kQueues + (q - 1)];
}

ReadyCompletion* ReadyWindow(int dg, uint32_t q) {
  auto* all = Var<ReadyCompletion[kReadyCompletions]>("vqueue_ready");
  return &(*all)[(size_t(dg) * vctrl::kQueues + (q - 1)) * kCompletionWindow];
}

// Writes the completion of the command taken as `ordinal` into the host's
// ring; waits while the ring is full, but never past a request to end
// (then false, and nothing is written).
bool PostEntry(const VirtualQueue& v, VirtualQueueState* s, uint32_t q, uint32_t ordinal,
               uint16_t cid, uint16_t status) {
  const uint32_t slot = ordinal % vctrl::kQueueDepth;
  // The ring is full while the slot after this one is the host's head.
  const uint32_t after = (slot + 1u) % vctrl::kQueueDepth;
  for (uint32_t idle = 0; after == s->cq_head_seen; ++idle) {
    s->cq_head_seen =
        std::atomic_ref<uint32_t>(*At<uint32_t>(v.cq_doorbell)).load(std::memory_order_acquire);
    if (after != s->cq_head_seen) break;
    if (EndRequested()) return false;
    if ((idle & 255) == 0) KeepAlive();
    PollPause(idle, 100000);
  }
  Cqe* e = &(*At<Cqe[vctrl::kQueueDepth]>(v.cq))[slot];
  e->dw0 = 0;
  e->dw1 = 0;
  e->sq_head = static_cast<uint16_t>((ordinal + 1) % vctrl::kQueueDepth);
  e->sq_id = static_cast<uint16_t>(q);
  e->cid = cid;
  uint16_t phase = ordinal < vctrl::kQueueDepth ? 1 : 0;
  std::atomic_ref<uint16_t>(e->status).store(static_cast<uint16_t>(status << 1 | phase),
                                             std::memory_order_release);
  // The host may sleep on the entry's last dword (command id and status).
  sim::cuda::WakeWaiters(v.cq + uint64_t(slot) * sizeof(Cqe) + 12);
  return true;
}

// With the queue's posting turn: writes the ready completions that are next
// in order. False when the kernels are asked to end meanwhile.
bool PostInOrder(const VirtualQueue& v, VirtualQueueState* s, ReadyCompletion* window, uint32_t q) {
  std::atomic_ref<uint32_t> posted(s->posted);
  for (;;) {
    uint32_t p = posted.load(std::memory_order_relaxed);
    ReadyCompletion& r = window[p % kCompletionWindow];
    if (std::atomic_ref<uint32_t>(r.tag).load(std::memory_order_seq_cst) != p + 1) return true;
    if (!PostEntry(v, s, q, p, r.cid, r.status)) return false;
    std::atomic_ref<uint32_t>(r.tag).store(0, std::memory_order_relaxed);
    posted.store((p + 1) % kTwoLaps, std::memory_order_release);
  }
}

// Completes the command taken as `ordinal`: its completion is posted once
// those taken before it are, by this block or by the one posting them.
void Complete(const VirtualQueue& v, VirtualQueueState* s, uint32_t q, uint32_t ordinal,
              uint16_t cid, uint16_t status, ReadyCompletion* window) {
  std::atomic_ref<uint32_t> posted(s->posted);
  for (uint32_t idle = 0;; ++idle) {
    uint32_t ahead = (ordinal + kTwoLaps - posted.load(std::memory_order_acquire)) % kTwoLaps;
    if (ahead < kCompletionWindow) break;
    if (EndRequested()) return;
    if ((idle & 255) == 0) KeepAlive();
    PollPause(idle, 100000);
  }
  ReadyCompletion& mine = window[ordinal % kCompletionWindow];
  mine.cid = cid;
  mine.status = status;
  std::atomic_ref<uint32_t>(mine.tag).store(ordinal + 1, std::memory_order_seq_cst);
  std::atomic_ref<uint32_t> posting(s->posting);
  for (;;) {
    // A block that holds the turn posts this completion too, or sees it
    // ready after it gives the turn up (the seq_cst pairs below).
    uint32_t free = 0;
    if (!posting.compare_exchange_strong(free, 1, std::memory_order_seq_cst)) return;
    bool going_on = PostInOrder(v, s, window, q);
    posting.store(0, std::memory_order_seq_cst);
    if (!going_on) return;
    uint32_t p = posted.load(std::memory_order_acquire);
    if (std::atomic_ref<uint32_t>(window[p % kCompletionWindow].tag)
            .load(std::memory_order_seq_cst) != p + 1)
      return;
  }
}

uint32_t SqTail(const VirtualQueue& v) {
  return std::atomic_ref<uint32_t>(*At<uint32_t>(v.sq_doorbell)).load(std::memory_order_acquire);
}

// Takes the command at the head of the queue when the host has put one
// there and its completion has room in the window; its ordinal among the
// commands taken goes to `ordinal`.
bool Claim(const VirtualQueue& v, VirtualQueueState* s, Sqe* command, uint32_t* ordinal) {
  std::atomic_ref<uint32_t> claimed(s->claimed);
  uint32_t c = claimed.load(std::memory_order_acquire);
  for (;;) {
    // Completions are only ever posted: once within the window, a command
    // stays so, and its block never waits for room with it in flight.
    uint32_t posted = std::atomic_ref<uint32_t>(s->posted).load(std::memory_order_acquire);
    if ((c + kTwoLaps - posted) % kTwoLaps >= kCompletionWindow) return false;
    // The tail is read after the claims: a head short of it names a command
    // the host has written. A tail past the ring is the host's error:
    // nothing it names can be read.
    uint32_t head = c % vctrl::kQueueDepth;
    uint32_t tail = SqTail(v);
    if (head == tail || tail >= vctrl::kQueueDepth) return false;
    if (claimed.compare_exchange_weak(c, (c + 1) % kTwoLaps, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      // The entry stays as it is until its completion: the host keeps
      // fewer commands in flight than the ring has entries.
      std::memcpy(command, &(*At<Sqe[vctrl::kQueueDepth]>(v.sq))[head], sizeof(*command));
      *ordinal = c;
      return true;
    }
  }
}

uint32_t SqHead(VirtualQueueState* s) {
  return std::atomic_ref<uint32_t>(s->claimed).load(std::memory_order_acquire) % vctrl::kQueueDepth;
}

// A group's virtual queues as a sweep reads them: looked up once per sweep,
// not once per queue.
struct GroupQueues {
  const uint8_t* records;
  VirtualQueueState* states;  // of queue 1, 2, ...
  uint64_t doorbell_page;     // of the first valid queue, 0 when none
  uint8_t* doorbells;         // its view
};

GroupQueues QueuesOf(int dg) {
  GroupQueues queues{VirtualRecords(dg), QueueState(dg, 1), 0, nullptr};
  for (uint32_t q = 1; q <= vctrl::kQueues; ++q) {
    VirtualQueue v = VirtualRecord(queues.records, q);
    if (!v.valid) continue;
    queues.doorbell_page = v.sq_doorbell - vctrl::SqTailDoorbell(q);
    queues.doorbells = *At<uint8_t[vctrl::kNamespaceTable]>(queues.doorbell_page);
    break;
  }
  return queues;
}

// The tail of queue `q`: through the view of the group's doorbells when
// its doorbell is on that page, as every queue's of a group is.
uint32_t TailOf(const GroupQueues& queues, const VirtualQueue& v, uint32_t q) {
  if (v.sq_doorbell != queues.doorbell_page + vctrl::SqTailDoorbell(q)) return SqTail(v);
  auto* tail = reinterpret_cast<uint32_t*>(queues.doorbells + vctrl::SqTailDoorbell(q));
  return std::atomic_ref<uint32_t>(*tail).load(std::memory_order_acquire);
}

// Whether queue `q` has no command to take, as far as a look at its tail on
// the group's doorbell page tells (the tails lie side by side there, the
// records a cache line or more apart); false when only the whole record can
// tell. A group with no valid queue has none to take.
bool SeenIdle(const GroupQueues& queues, uint32_t q) {
  if (!queues.doorbells) return true;
  auto* tail = reinterpret_cast<uint32_t*>(queues.doorbells + vctrl::SqTailDoorbell(q));
  return std::atomic_ref<uint32_t>(*tail).load(std::memory_order_acquire) ==
             SqHead(&queues.states[q - 1]) ||
         queues.records[(q - 1) * kQueueRecordBytes + kRecordValidAt] != 1;
}

// A command a serving block has in flight, and where its completion goes.
struct InFlight {
  bool busy;
  bool flush_waits;  // a flush that waits for the commands its queue took before it
  VirtualQueue v;
  VirtualQueueState* s;
  ReadyCompletion* window;
  uint32_t q, ordinal;
  uint16_t cid;
  Sqe command;
  GroupView group;
};

// What a serving block has in flight: each command in its place of the
// block's pool, with the part of the block's scratch of that place.
struct alignas(64) BlockFlight {
  int block;
  int serving;  // serving blocks of the launch
  int qid;      // the block's member queue id
  Scratch scratch;
  int busy;
  InFlight slots[kCommandsInFlight];
};

int FreeSlot(const BlockFlight& f) {
  if (f.busy == kCommandsInFlight) return -1;
  for (int i = 0; i < kCommandsInFlight; ++i)
    if (!f.slots[i].busy) return i;
  return -1;
}

// Steps the command in place `i` once; true when it moved on. `ending`:
// the kernels are asked to end, and a command not at its members yet is
// left for the next launch.
bool StepSlot(uint8_t* page, BlockFlight* f, int i, bool ending) {
  InFlight& x = f->slots[i];
  VdCommand* vd = CommandOfBlock(f->block, i);
  uint16_t status = 0;
  bool dropped = false;
  Stepped stepped = Stepped::kWaiting;
  if (x.flush_waits) {
    // A flush covers the writes before it: it starts once they completed.
    if (ending) {
      stepped = Stepped::kFinished;
      dropped = true;
    } else if (std::atomic_ref<uint32_t>(x.s->posted).load(std::memory_order_acquire) ==
               x.ordinal) {
      x.flush_waits = false;
      StartCommand(vd, i, page, x.group, x.command, nullptr, f->qid, f->scratch, &status);
      stepped = Stepped::kMoved;
    }
  } else {
    stepped = StepCommand(vd, ending, &status, &dropped);
  }
  if (stepped == Stepped::kWaiting) return false;
  if (stepped != Stepped::kFinished) return true;
  x.busy = false;
  --f->busy;
  if (!dropped) Complete(x.v, x.s, x.q, x.ordinal, x.cid, status, x.window);
  return true;
}

// Steps every command in flight once; true when any moved on.
bool StepFlight(uint8_t* page, BlockFlight* f, bool ending) {
  bool moved = false;
  for (int i = 0; i < kCommandsInFlight && f->busy > 0; ++i)
    if (f->slots[i].busy) moved = StepSlot(page, f, i, ending) || moved;
  return moved;
}

// Queue `q` is in the share of block (q - 1) % serving. A block takes from
// the queues of its share, and from the others' only while it has nothing
// in flight: a queue's claims, tail and completions then stay with one
// block and its posts come in order from it without waiting for the
// others', while a queue busier than its block still gets the idle blocks'
// help.
bool InShare(const BlockFlight& f, uint32_t q) {
  return static_cast<int>((q - 1) % f.serving) == f.block;
}

// Sleeps until a member completes a command of the block's rounds, a row
// lock a command waits for is let go, or (when `take`) the host moves the
// tail of a queue; at most `nanos` (queues past the words' room are seen
// when it ends).
void WaitForWork(uint8_t* page, const BlockFlight* f, bool take, uint32_t nanos) {
  constexpr int kMaxWatched = 128;
  uint64_t words[kMaxWatched];
  uint32_t values[kMaxWatched];
  int count = 0;
  if (f) {
    count = RoundWaitWords(f->qid, words, values, kDriveSlots);
    for (int i = 0; i < kCommandsInFlight; ++i)
      if (f->slots[i].busy && !f->slots[i].flush_waits &&
          CommandWaitWord(CommandOfBlock(f->block, i), &words[count], &values[count]))
        ++count;
  }
  for (int dg = 0; take && dg < ipc::kDriveGroups && count < kMaxWatched; ++dg) {
    GroupView group;
    if (!ReadGroup(page, dg, &group)) continue;
    GroupQueues queues = QueuesOf(dg);
    for (uint32_t q = 1; q <= vctrl::kQueues && count < kMaxWatched; ++q) {
      // A block with commands in flight takes none from another's share.
      if (f && f->busy > 0 && !InShare(*f, q)) continue;
      VirtualQueue v = VirtualRecord(queues.records, q);
      if (!v.valid) continue;
      uint32_t tail = TailOf(queues, v, q);
      // A queue with commands not yet taken is no reason to sleep.
      if (tail != SqHead(&queues.states[q - 1])) return;
      words[count] = v.sq_doorbell;
      values[count++] = tail;
    }
  }
  sim::cuda::WaitForWrites(words, values, count, nanos);
}

// Steps the block's commands until none is in flight.
void Drain(BlockFlight* f) {
  constexpr uint32_t kLooksBeforeSleep = 64;
  for (uint32_t idle = 0, looks = 0; f->busy > 0; ++looks) {
    uint8_t* page = IpcPage();
    idle = StepFlight(page, f, ShouldEnd(page)) ? 0 : idle + 1;
    if ((looks & 255) == 0) KeepAlive();
    if (idle >= kLooksBeforeSleep) WaitForWork(page, f, false, 200000);
  }
}

// Takes new commands of one virtual queue while the block has room; true
// when there were any.
bool ServeQueue(uint8_t* page, const GroupView& group, const GroupQueues& queues, uint32_t q,
                BlockFlight* f) {
  // Most sweeps find nothing: a look before the record is read whole.
  if (SeenIdle(queues, q)) return false;
  VirtualQueue v = VirtualRecord(queues.records, q);
  if (!v.valid) return false;
  VirtualQueueState* s = &queues.states[q - 1];
  if (TailOf(queues, v, q) == SqHead(s)) return false;
  int served = 0;
  // The namespace table follows the doorbells of the same page.
  uint64_t doorbells = v.sq_doorbell - vctrl::SqTailDoorbell(q);
  const auto* namespaces =
      At<vctrl::NamespaceEntry[vctrl::kNamespaces]>(doorbells + vctrl::kNamespaceTable);
  ReadyCompletion* window = ReadyWindow(group.dg, q);
  Sqe command;
  uint32_t ordinal;
  while (served < kCommandsPerSweep && FreeSlot(*f) >= 0 && Claim(v, s, &command, &ordinal)) {
    int i = FreeSlot(*f);
    ++served;
    uint16_t status = kStatusInvalidField | kStatusDoNotRetry;
    Started started = Started::kFinished;
    InFlight& x = f->slots[i];
    x = InFlight{true, false, v, s, window, q, ordinal, command.cid, command, group};
    if (command.cid < vctrl::kQueueDepth && command.opcode == kOpFlush) {
      x.flush_waits = true;
      started = Started::kInFlight;
    } else if (command.cid < vctrl::kQueueDepth) {
      started = StartCommand(CommandOfBlock(f->block, i), i, page, group, command, *namespaces,
                             f->qid, f->scratch, &status);
    }
    if (started == Started::kInFlight) {
      ++f->busy;
      // Its first step (its rows, then its members' commands) comes now:
      // left to the next pass over the block's commands, it would wait for
      // the rest of the sweep and the steps of every command before it.
      if (!x.flush_waits) StepSlot(page, f, i, false);
      // The commands in flight before it move on between two claims: a
      // burst of new commands would otherwise hold back the completions
      // of the earlier ones, and with them the host's next commands.
      StepFlight(page, f, false);
      continue;
    }
    x.busy = false;
    if (started == Started::kServeAlone) {
      // It may take rows in any order: with nothing else of the block in
      // flight, the block holds none that it could wait for.
      Drain(f);
      status = ServeCommand(page, group, command, *namespaces, f->qid, f->scratch);
    }
    Complete(v, s, q, ordinal, command.cid, status, window);
  }
  return served > 0;
}

// One sweep of a serving block over every active group's virtual queues:
// those of its share, and when it has nothing in flight the others', from a
// queue of its own on.
bool ServeSweep(uint8_t* page, BlockFlight* f) {
  bool work = false;
  for (int dg = 0; dg < ipc::kDriveGroups && FreeSlot(*f) >= 0; ++dg) {
    if (!GroupActive(page, dg)) continue;  // before a view of the group is made
    GroupView group;
    if (!ReadGroup(page, dg, &group)) continue;
    GroupQueues queues = QueuesOf(dg);
    // A block with every place taken has no use for more commands.
    for (uint32_t q = 1 + f->block; q <= vctrl::kQueues && f->busy < kCommandsInFlight;
         q += f->serving)
      work = ServeQueue(page, group, queues, q, f) || work;
    if (f->busy > 0) continue;
    for (uint32_t i = 0; i < vctrl::kQueues && f->busy < kCommandsInFlight; ++i) {
      uint32_t q = 1 + (f->block + i) % vctrl::kQueues;
      if (!InShare(*f, q)) work = ServeQueue(page, group, queues, q, f) || work;
    }
  }
  return work;
}

void Printf(const SkeletonRequests& r) {
  uint64_t buffer = *Var<uint64_t>("globalPrintfBuffer");
  if (buffer == 0) return;
  uint64_t* position = Var<uint64_t>("printfBufferPtr");
  uint64_t at = buffer + (*position - buffer) % kPrintfBufferSize;
  auto* record = static_cast<uint8_t*>(sim::cuda::DeviceView(at, kPrintfRecordSize));
  std::memset(record, 0, kPrintfRecordSize);
  const uint16_t header[4] = {kPrintfMarker, 16, 0, 0};  // one argument before the format
  std::memcpy(record, header, sizeof(header));
  const uint32_t size = 4;
  std::memcpy(record + 8, &size, 4);
  std::memcpy(record + 16, &r.printf_arg, 4);
  std::memcpy(record + 24, r.printf_format, strnlen(r.printf_format, sizeof(r.printf_format)));
  *position = buffer + (at - buffer + kPrintfRecordSize) % kPrintfBufferSize;
}

// The one-shot requests of a new sequence number, carried out by block 0 of
// the primary grid.
void CarryOut(uint8_t* page, const SkeletonRequests& r) {
  uint32_t* applied = Var<uint32_t>("applied_sequence");
  if (r.sequence == *applied) return;
  // The host writes the sequence number after the requests it announces.
  std::atomic_thread_fence(std::memory_order_acquire);
  *applied = r.sequence;
  for (int i = 0; i < 32; ++i) {
    if (r.drive_report_valid & (1u << i))
      ipc::Store<int32_t>(page, ipc::kDriveReports + 4 * i, r.drive_report[i]);
    if (r.dma_errors_valid & (1u << i))
      ipc::Store<uint32_t>(page, ipc::kDmaErrorCounts + 4 * i, r.dma_errors[i]);
  }
  if (r.cc_event_count) {
    // Each event is in its slot before the count covers it: the host fetches
    // while the kernels record, and must never read a slot not yet filled.
    std::atomic_ref<uint32_t> count(*Var<uint32_t>("cc_event_nr"));
    uint64_t list = sim::cuda::SymbolAddressByName("cc_event_list");
    for (uint32_t i = 0; i < r.cc_event_count && i < 16; ++i) {
      uint32_t n = count.load(std::memory_order_relaxed);
      if (n >= kMaxCcEvents) break;
      *At<uint64_t>(list + 8 * n) = r.cc_events[i];
      count.store(n + 1, std::memory_order_release);
    }
  }
  if (r.printf_format[0]) Printf(r);
  if (r.assert_flag) ipc::Store<uint32_t>(page, ipc::kAssertWord, 1);
}

void Stamp(uint8_t* page, bool primary, int block) {
  size_t stamps = primary ? ipc::kPrimaryStamps : ipc::kSecondaryStamps;
  int warps = primary ? ipc::kPrimaryWarps : ipc::kSecondaryWarps;
  const auto& requests = *Var<SkeletonRequests>("skeleton_requests");
  uint32_t silenced =
      primary ? requests.silenced_primary[block] : requests.silenced_secondary[block];
  for (int w = 0; w < warps; ++w)
    if (!(silenced & (1u << w))) ipc::Store<uint32_t>(page, stamps + (block * warps + w) * 4, 0);
}

// Blocks of the primary grid that serve queues: one per GPU queue id that
// every member has (ids 2 and up), at most the grid's blocks and at most
// kServingBlocks. The last id is the background pass's when there are two
// or more.
int ServingBlocks() {
  const LaunchShape& shape = *Var<LaunchShape>("launch_shape");
  int queues = shape.min_queues >= 2 ? shape.min_queues - 1 : shape.min_queues;
  int serving = queues < shape.primary_blocks ? queues : shape.primary_blocks;
  if (serving > kServingBlocks) serving = kServingBlocks;
  return serving < 1 ? 1 : serving;
}

// Member queue id of the background pass; 0 when it has none.
int BackgroundQueue() {
  int queues = Var<LaunchShape>("launch_shape")->min_queues;
  return queues >= 2 && queues + 1 <= kDriveQueueRecords ? queues + 1 : 0;
}

// One block of the primary grid: serves and stamps its warps until told to
// end. Commands at their members when it is told to end are finished first.
void ServeUntilEnd(int block) {
  constexpr uint32_t kLooksBeforeSleep = 64;
  constexpr uint32_t kLongestWaitNanos = 200000;
  // Serving blocks are the first few of the grid: each has its place in
  // the pools.
  const int serving = ServingBlocks();
  bool serves = block < serving;
  BlockFlight* f = serves ? Var<BlockFlight[kServingBlocks]>("block_flights")[0] + block : nullptr;
  if (serves) {
    f->block = block;
    f->serving = serving;
    f->qid = 2 + block;
    f->busy = 0;
    for (InFlight& x : f->slots) x.busy = false;
    serves = ScratchOfBlock(block, &f->scratch);
  }
  for (uint32_t idle = 0;;) {
    uint8_t* page = IpcPage();
    if (ShouldEnd(page)) {
      if (serves) Drain(f);
      return;
    }
    Stamp(page, true, block);
    if (block == 0) CarryOut(page, *Var<SkeletonRequests>("skeleton_requests"));
    bool work = serves && ServeSweep(page, f);
    work = (serves && StepFlight(page, f, false)) || work;
    idle = work ? 0 : idle + 1;
    if (!serves)
      DeviceSleep(kMaxPollNanos);
    else if (f->busy > 0 && idle >= kLooksBeforeSleep)
      WaitForWork(page, f, FreeSlot(*f) >= 0, kLongestWaitNanos);
    else if (f->busy > 0)
      continue;
    else if (idle < kIdleSweeps)
      DeviceSleep(0);
    else
      WaitForWork(page, nullptr, true, kMaxPollNanos);
  }
}

// One block of the secondary grid: block 0 runs the background pass.
void BackgroundUntilEnd(int block) {
  int qid = block == 0 ? BackgroundQueue() : 0;
  Scratch scratch;
  bool runs = qid != 0 && ScratchOfBlock(ipc::kMaxPrimaryBlocks, &scratch);
  if (runs) StartBackgroundPass(IpcPage());
  for (;;) {
    uint8_t* page = IpcPage();
    if (ShouldEnd(page)) return;
    Stamp(page, false, block);
    if (!runs || !BackgroundStep(page, qid, scratch)) DeviceSleep(kMaxPollNanos);
  }
}

void Persist(bool primary) {
  int block = static_cast<int>(sim::cuda::BlockIdx().x);
  current_block = block;
  current_primary = primary;
  if (primary)
    ServeUntilEnd(block);
  else
    BackgroundUntilEnd(block);
}

void F79Entry(void** args) {
  auto* shape = Var<LaunchShape>("launch_shape");
  shape->min_queues = *static_cast<int*>(args[0]);
  shape->primary_blocks = *static_cast<int*>(args[1]);
}

// Whether the host has cleared the queue's rings since the kernels last
// posted into them: no completion lies in the first entry, which is the first
// one posted after a clearing (a posted entry names its queue, never 0).
bool CompletionsCleared(const VirtualQueue& v) {
  static constexpr Cqe kCleared{};
  return v.valid &&
         std::memcmp(&(*At<Cqe[vctrl::kQueueDepth]>(v.cq))[0], &kCleared, sizeof(Cqe)) == 0;
}

// Per launch: groups that became active start their virtual queues afresh
// (the host cleared them); in groups that stay active, commands taken but
// not completed when the last launch ended are taken again (they are still
// in the rings, and every command may run twice); member queues made anew
// start afresh, every member queue's doorbells hold its tail and head again,
// no row is locked and no round of member commands is in flight.
// A group can also become active again without ever having been seen
// inactive: while no group is active, the host launches nothing, and this
// kernel does not run. Its queues then come with cleared rings, which is
// what sets them afresh; a queue of an active group that never completed a
// command comes so too, and starting it afresh changes nothing.
void F80Entry(void**) {
  if (sim::cuda::BlockIdx().x != 0) return;
  const uint8_t* page = IpcPage();
  auto* seen = Var<uint8_t[ipc::kDriveGroups]>("groups_seen");
  int queues = Var<LaunchShape>("launch_shape")->min_queues;
  for (int dg = 0; dg < ipc::kDriveGroups; ++dg) {
    GroupView group;
    bool active = ReadGroup(page, dg, &group);
    const uint8_t* records = VirtualRecords(dg);
    for (uint32_t q = 1; active && q <= vctrl::kQueues; ++q) {
      VirtualQueueState* s = QueueState(dg, q);
      if (!(*seen)[dg] || CompletionsCleared(VirtualRecord(records, q))) {
        *s = VirtualQueueState{};
      } else {
        s->claimed = s->posted;
        s->posting = 0;
      }
      // What was ready but not posted is run again.
      std::memset(ReadyWindow(dg, q), 0, sizeof(ReadyCompletion) * kCompletionWindow);
    }
    (*seen)[dg] = active;
    if (!active) continue;
    for (int m = 0; m < group.geometry.member_count; ++m) {
      // An offline or missing member's doorbells may be unmapped already.
      if (!Writable(page, group.members[m])) continue;
      for (int qid = 2; qid < 2 + queues && qid <= kDriveQueueRecords; ++qid)
        PrepareMemberQueue(group.members[m].kernel_id, qid);
    }
  }
  ResetRowLocks();
  ResetMemberRounds();
}

// Once, when the tables are uploaded: the pools are read, and the virtual
// queues start afresh. The members' queues keep their state: they live as
// long as the drives, which a new upload does not reset; a queue made anew
// is found fresh at the next launch.
void F81Entry(void**) {
  if (sim::cuda::BlockIdx().x != 0) return;
  PrepareDmaWindows();
  std::memset(Var<VirtualQueueState[kVirtualQueueStates]>("vqueue_state"), 0,
              sizeof(VirtualQueueState) * kVirtualQueueStates);
  std::memset(Var<ReadyCompletion[kReadyCompletions]>("vqueue_ready"), 0,
              sizeof(ReadyCompletion) * kReadyCompletions);
  std::memset(Var<uint8_t[ipc::kDriveGroups]>("groups_seen"), 0, ipc::kDriveGroups);
}

void F78Entry(void** args) {
  if (sim::cuda::BlockIdx().x == 0)
    *Var<uint64_t>("ipc_page_address") = *static_cast<uint64_t*>(args[0]);
}

void PrimaryEntry(void**) {
  Persist(true);
}
void SecondaryEntry(void**) {
  Persist(false);
}

void RegisterGpuQueue(void** image) {
  const size_t f78_params[] = {8, 4};
  const size_t two_ints[] = {4, 4};
  const size_t one_int[] = {4};
  __cudaRegisterFunction(image, KernelHandle(&f78), "f78", F78Entry, 2, f78_params, 0);
  __cudaRegisterFunction(image, KernelHandle(&f79), "f79", F79Entry, 2, two_ints, 0);
  __cudaRegisterFunction(image, KernelHandle(&f80), "f80", F80Entry, 0, nullptr, 0);
  __cudaRegisterFunction(image, KernelHandle(&f81), "f81", F81Entry, 0, nullptr, 0);
  __cudaRegisterFunction(image, KernelHandle(&gpu_nvme_main), "gpu_nvme_main", PrimaryEntry, 1,
                         one_int, 0);
  __cudaRegisterFunction(image, KernelHandle(&gpu_k2), "gpu_k2", SecondaryEntry, 1, one_int, 0);
  struct {
    const char* handle;
    const char* name;
    size_t size;
  } const vars[] = {
      {&dma_pool, "dma_pool", 4264},
      {&addr_offs, "addr_offs", 4096},
      {&nvme_qps, "nvme_qps", kQueueRecordsSize},
      {&kern_paddr_tbls, "kern_paddr_tbls", 1024},
      {&gpu_paddr_tbls, "gpu_paddr_tbls", 1024},
      {&bar1_paddr_base, "bar1_paddr_base", 8},
      {&bar1_gaddr_base, "bar1_gaddr_base", 8},
      {&bar1_page_nr, "bar1_page_nr", 8},
      {&bar1_paddr_tbl, "bar1_paddr_tbl", 8},
      {&bar1_gaddr_pdprp, "bar1_gaddr_pdprp", 8},
      {&bar1_gaddr_pdp2p, "bar1_gaddr_pdp2p", 8},
      {&bar1_counter_pages, "bar1_counter_pages", 24},
      {&globalPrintfBuffer, "globalPrintfBuffer", 8},
      {&printfBufferPtr, "printfBufferPtr", 8},
      {&printfBufferLength, "printfBufferLength", 4},
      {&raid_pool_used, "raid_pool_used", 4},
      {&raid_cmd_pool, "raid_cmd_pool", kRaidCmdPoolSize},
      {&pjob_pool, "pjob_pool", kParityJobPoolSize},
      {&ipc_page_address, "ipc_page_address", 8},
      {&skeleton_requests, "skeleton_requests", sizeof(SkeletonRequests)},
      {&applied_sequence, "applied_sequence", 4},
      {&launch_shape, "launch_shape", sizeof(LaunchShape)},
      {&vqueue_state, "vqueue_state", sizeof(VirtualQueueState) * kVirtualQueueStates},
      {&vqueue_ready, "vqueue_ready", sizeof(ReadyCompletion) * kReadyCompletions},
      {&groups_seen, "groups_seen", ipc::kDriveGroups},
      {&member_queue_state, "member_queue_state",
       kMemberQueueStateBytes * kDriveSlots * kDriveQueueRecords},
      {&row_locks, "row_locks", 4 * ipc::kDriveGroups * 1024},
      {&give_up_locks, "give_up_locks", 4 * ipc::kDriveGroups},
      {&dma_windows, "dma_windows", 8 + 16 * 32},
      {&dma_runs, "dma_runs", 136 + 16 * 16384},
      {&background_pass, "background_pass", 32},
      {&member_rounds, "member_rounds", 8 * kDriveQueueRecords * kRoundsPerQueue},
      {&vd_commands, "vd_commands", ipc::kMaxPrimaryBlocks * kCommandsInFlight * VdCommandBytes()},
      {&block_flights, "block_flights", kServingBlocks * sizeof(BlockFlight)},
  };
  for (const auto& v : vars) __cudaRegisterVar(image, v.handle, v.name, v.size, 0);
}

const bool kGpuQueueAnnounced = AnnounceModule(RegisterGpuQueue);

}  // namespace

void KeepAlive() {
  if (current_block >= 0) Stamp(IpcPage(), current_primary, current_block);
}

bool EndRequested() {
  return ShouldEnd(IpcPage());
}

uint64_t DeviceNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void DeviceSleep(uint32_t nanos) {
  if (nanos == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanos));
}

int PostSkeletonRequests(const SkeletonRequests& requests) {
  // Block 0 carries out a new sequence number's requests as soon as it sees
  // the number, so the number is written only once the requests are in place.
  constexpr size_t kBody = offsetof(SkeletonRequests, silenced_primary);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&requests);
  int e = cudaMemcpyToSymbol(&skeleton_requests, bytes + kBody, sizeof(requests) - kBody, kBody,
                             cudaMemcpyHostToDevice);
  if (e != cudaSuccess) return e;
  return cudaMemcpyToSymbol(&skeleton_requests, &requests.sequence, sizeof(requests.sequence), 0,
                            cudaMemcpyHostToDevice);
}

}  // namespace tolva::device
