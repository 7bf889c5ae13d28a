#include "sim/vnvme/vd_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/machine/polled_words.h"

namespace vnvme {
namespace {

using sim::nvme::CompletionEntry;
using sim::nvme::SubmissionEntry;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxInFlight = kQueueDepth - 1;
constexpr uint16_t kPhase = 1;
// Polling: a waiter sleeps at once, on the queue's next completion entry,
// which the kernels wake when they write it. A command takes the kernels
// far longer than a waiter's look, and each look that finds nothing costs a
// switch of processors, so the bound is only there for a wake-up that got
// lost (and for the command's time-out): then the command waits that long,
// and at most two ticks of the process's sleep watcher longer (which keeps
// the bound instead of a timer of each sleep: arming and cancelling one for
// every command cost the requesting thread more than the rest of its sleep
// and wake-up together).
constexpr auto kLongestSleep = std::chrono::microseconds(1000);

struct Slot {
  enum class State { kFree, kWaiting, kDone, kAbandoned } state = State::kFree;
  bool lost = false;  // the ring was cleared under it; submit again on resume
  uint16_t status = 0;
  SubmissionEntry entry{};
  std::function<void()> release;
  CommandDone done;  // a polled command's
  Clock::time_point deadline;
};

struct Queue {
  std::mutex mu;
  std::condition_variable changed;
  bool attached = false;
  bool paused = false;
  bool closed = false;  // the controller is gone
  uint8_t* sq = nullptr;
  const uint8_t* cq = nullptr;
  uint32_t* sq_tail_doorbell = nullptr;
  uint32_t* cq_head_doorbell = nullptr;
  uint32_t tail = 0;
  uint32_t head = 0;
  uint16_t phase = kPhase;
  std::vector<Slot> slots;
  std::vector<uint16_t> free_ids;
  std::vector<uint16_t> polled;  // ids of polled commands not yet reported
  // Ends of polled commands whose controller went away, for the next poll.
  std::vector<std::pair<CommandDone, CommandResult>> orphaned;
  KeptPages kept;  // none while closed: the pool they belong to may go

  // The rings and doorbells of virtual queue `id` of `group`; false while
  // the kernel library has none.
  bool Attach(uint32_t group, uint32_t id) {
    if (attached) return true;
    uint64_t sq_address = tolva_vir_get_sq_vaddr(group, id);
    uint64_t cq_address = tolva_vir_get_cq_vaddr(group, id);
    uint64_t doorbells = tolva_vir_get_dbs_vaddr(group);
    if (!sq_address || !cq_address || !doorbells) return false;
    sq = reinterpret_cast<uint8_t*>(sq_address);
    cq = reinterpret_cast<const uint8_t*>(cq_address);
    sq_tail_doorbell = reinterpret_cast<uint32_t*>(doorbells + 8 * id);
    cq_head_doorbell = reinterpret_cast<uint32_t*>(doorbells + 8 * id + 4);
    slots.assign(kMaxInFlight, Slot{});
    free_ids.clear();
    for (uint32_t i = kMaxInFlight; i > 0; --i) free_ids.push_back(static_cast<uint16_t>(i - 1));
    attached = true;
    return true;
  }

  // A free command id, its slot holding `entry` and waiting for the device;
  // the caller has made sure one is free.
  uint16_t Claim(const SubmissionEntry& entry, std::function<void()> release) {
    uint16_t cid = free_ids.back();
    free_ids.pop_back();
    Slot& slot = slots[cid];
    slot.state = Slot::State::kWaiting;
    slot.entry = entry;
    slot.release = std::move(release);
    return cid;
  }

  void Submit(uint16_t cid) {
    SubmissionEntry entry = slots[cid].entry;
    entry.cid = cid;
    std::memcpy(sq + size_t{tail} * sizeof(SubmissionEntry), &entry, sizeof(entry));
    tail = (tail + 1) % kQueueDepth;
    // The next entry's line is taken now, while the kernels read this one.
    __builtin_prefetch(sq + size_t{tail} * sizeof(SubmissionEntry), 1);
    // The entry is visible before the doorbell that announces it.
    __atomic_store_n(sq_tail_doorbell, tail, __ATOMIC_RELEASE);
    // The kernels' idle serving blocks may sleep on the tails; one of them
    // is enough to take the command.
    sim::WakeOnePolledWordSleeper(sq_tail_doorbell);
  }

  // The dword of the next completion entry that holds its status.
  const uint32_t* NextStatusWord() const {
    return reinterpret_cast<const uint32_t*>(cq + size_t{head} * sizeof(CompletionEntry) + 12);
  }

  void Free(uint16_t cid) {
    Slot& s = slots[cid];
    s = Slot{};
    free_ids.push_back(cid);
  }

  // Takes every new completion, hands each to its waiter (or frees what a
  // timed-out command held) and moves the head doorbell past them.
  void Reap() {
    bool moved = false;
    for (;;) {
      const auto* e =
          reinterpret_cast<const CompletionEntry*>(cq + size_t{head} * sizeof(CompletionEntry));
      uint16_t status = __atomic_load_n(&e->status, __ATOMIC_ACQUIRE);
      if ((status & kPhase) != phase) break;
      uint16_t cid = e->cid;
      head = (head + 1) % kQueueDepth;
      if (head == 0) phase ^= kPhase;
      moved = true;
      if (cid >= kMaxInFlight) continue;  // no command of ours
      Slot& s = slots[cid];
      if (s.state == Slot::State::kWaiting) {
        s.state = Slot::State::kDone;
        s.status = status >> 1;
      } else if (s.state == Slot::State::kAbandoned) {
        if (s.release) s.release();
        Free(cid);
      }
    }
    if (moved) {
      __atomic_store_n(cq_head_doorbell, head, __ATOMIC_RELEASE);
      changed.notify_all();
    }
  }
};

Queue g_queues[kMaxVirtualControllers][kVirtualQueueCount];

// The controller goes away or starts afresh under the queue's polled
// commands: their buffers go back now, while the pool they came from still
// exists, and their submitter learns of the abort at its next poll.
void OrphanPolled(Queue& q) {
  for (uint16_t cid : q.polled) {
    Slot& s = q.slots[cid];
    if (s.state != Slot::State::kWaiting) continue;
    if (s.release) s.release();
    q.orphaned.emplace_back(std::move(s.done),
                            CommandResult{false, true, sim::nvme::kAbortedSqDeletion});
    q.Free(cid);
  }
  q.polled.clear();
}

// Whether the kernels can see namespace `nsid`: a command waits for its
// namespace after a group reset, until the drive is resumed. Ids outside
// the table are the kernels' to refuse.
bool Published(uint32_t drive_group, uint32_t nsid) {
  if (nsid == 0 || nsid > kNamespaces) return true;
  uint64_t page = tolva_vir_get_dbs_vaddr(drive_group);
  if (!page) return true;
  const auto* entry = reinterpret_cast<const uint64_t*>(page + kNamespaceTable + 16 * (nsid - 1));
  return __atomic_load_n(&entry[1], __ATOMIC_ACQUIRE) != 0;
}

// Each thread has a queue of its own, the next in turn when it first
// submits: a thread here stands for a processor of the host, which has a
// queue of its own there. Threads that shared a queue would wake one another
// on every completion and wait for its lock, a cost no host's requests have.
//
// The turn goes nine queues on: the doorbells of eight queues share a cache
// line, and threads whose doorbells shared one would pass it between their
// processors with every command. Nine apart, the n-th thread's queue still
// has the number n + 1 modulo eight (and so modulo four and two).
uint32_t QueueOfThisThread() {
  static_assert(kVirtualQueueCount % 3 != 0, "nine apart visits every queue");
  static_assert(kVirtualQueueCount % 8 == 0, "nine apart keeps the number modulo eight");
  static std::atomic<uint32_t> next{0};
  thread_local uint32_t queue =
      next.fetch_add(1, std::memory_order_relaxed) * 9 % kVirtualQueueCount;
  return queue + 1;
}

// A sleep of the polling loop, with the queue's lock released. It ends
// when the kernels write the next completion entry of the queue (or another
// waiter's state change is announced; those come at the longest sleep).
void Pause(Queue& q, std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  auto until = std::min(deadline, Clock::now() + kLongestSleep);
  if (!q.attached || q.closed || q.paused) {
    q.changed.wait_until(lock, until);
    return;
  }
  const uint32_t* word = q.NextStatusWord();
  uint32_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  lock.unlock();
  sim::SleepOnPolledWord(word, seen, until - Clock::now());
  lock.lock();
}

// Every queue's kept pages back to the pool, one queue's lock at a time.
void DropKeptPages() {
  for (auto& group : g_queues) {
    for (Queue& q : group) {
      std::lock_guard<std::mutex> lock(q.mu);
      q.kept.Drop();
    }
  }
}

}  // namespace

bool TakeCommandPages(uint32_t drive_group, uint32_t count, PoolPage* pages) {
  if (drive_group >= kMaxVirtualControllers) return TakeFromPool(count, pages);
  Queue& q = g_queues[drive_group][QueueOfThisThread() - 1];
  uint32_t kept = 0;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (!q.closed) kept = q.kept.Take(count, pages);
  }
  if (TakeFromPool(count - kept, pages + kept)) return true;
  DropKeptPages();
  if (TakeFromPool(count - kept, pages + kept)) return true;
  GiveToPool(kept, pages);
  return false;
}

void GiveCommandPages(uint32_t drive_group, uint32_t count, const PoolPage* pages) {
  if (drive_group >= kMaxVirtualControllers) return GiveToPool(count, pages);
  Queue& q = g_queues[drive_group][QueueOfThisThread() - 1];
  std::lock_guard<std::mutex> lock(q.mu);
  if (q.closed) return GiveToPool(count, pages);
  q.kept.Give(count, pages);
}

CommandResult ExecuteCommand(uint32_t drive_group, SubmissionEntry entry,
                             std::chrono::milliseconds timeout, std::function<void()> release) {
  if (drive_group >= kMaxVirtualControllers) return {false, false, sim::nvme::kInvalidField};
  uint32_t id = QueueOfThisThread();
  Queue& q = g_queues[drive_group][id - 1];
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(q.mu);
  if (!q.Attach(drive_group, id)) return {false, false, sim::nvme::kInternalError};

  if (q.closed) return {false, false, sim::nvme::kAbortedSqDeletion};
  auto can_submit = [&] { return !q.paused && Published(drive_group, entry.nsid); };
  while (!can_submit() || q.free_ids.empty()) {
    if (q.closed) return {false, false, sim::nvme::kAbortedSqDeletion};
    if (!q.paused) q.Reap();
    if (can_submit() && !q.free_ids.empty()) break;
    if (Clock::now() >= deadline) return {true, false, 0};
    Pause(q, lock, deadline);
  }
  uint16_t cid = q.Claim(entry, std::move(release));
  Slot& slot = q.slots[cid];
  q.Submit(cid);

  for (;;) {
    if (q.closed) {
      q.Free(cid);
      return {false, false, sim::nvme::kAbortedSqDeletion};
    }
    if (!q.paused) {
      if (slot.lost && can_submit()) {
        slot.lost = false;
        q.Submit(cid);
      }
      q.Reap();
    }
    if (slot.state == Slot::State::kDone) {
      CommandResult r{false, false, slot.status};
      q.Free(cid);
      return r;
    }
    if (Clock::now() >= deadline && slot.lost) {
      // Never submitted to the rings as they are now: nothing reaches it.
      q.Free(cid);
      return {true, false, 0};
    }
    if (Clock::now() >= deadline) {
      // The device may still write into the command's buffers: they stay
      // its own until the completion comes (or the ring is reset).
      slot.state = Slot::State::kAbandoned;
      return {true, true, 0};
    }
    Pause(q, lock, deadline);
  }
}

bool SubmitPolledCommand(uint32_t drive_group, SubmissionEntry entry,
                         std::chrono::milliseconds timeout, std::function<void()> release,
                         CommandDone done) {
  if (drive_group >= kMaxVirtualControllers) return false;
  uint32_t id = QueueOfThisThread();
  Queue& q = g_queues[drive_group][id - 1];
  std::lock_guard<std::mutex> lock(q.mu);
  if (!q.Attach(drive_group, id) || q.closed || q.paused || q.free_ids.empty() ||
      !Published(drive_group, entry.nsid))
    return false;
  uint16_t cid = q.Claim(entry, std::move(release));
  Slot& slot = q.slots[cid];
  slot.done = std::move(done);
  slot.deadline = Clock::now() + timeout;
  q.polled.push_back(cid);
  q.Submit(cid);
  return true;
}

namespace {

using Ended = std::vector<std::pair<CommandDone, CommandResult>>;

// Moves to `ended` what the queue's polled commands came to: completed,
// timed out, or orphaned by their controller. The queue's lock is held.
void CollectPolled(Queue& q, uint32_t drive_group, Ended* ended) {
  for (auto& e : q.orphaned) ended->push_back(std::move(e));
  q.orphaned.clear();
  if (q.polled.empty()) return;
  if (!q.paused) {
    for (uint16_t cid : q.polled) {
      Slot& s = q.slots[cid];
      if (s.lost && Published(drive_group, s.entry.nsid)) {
        s.lost = false;
        q.Submit(cid);
      }
    }
    q.Reap();
  }
  const Clock::time_point now = Clock::now();
  size_t waiting = 0;
  for (uint16_t cid : q.polled) {
    Slot& s = q.slots[cid];
    if (s.state == Slot::State::kDone) {
      ended->emplace_back(std::move(s.done), CommandResult{false, false, s.status});
      q.Free(cid);
    } else if (now >= s.deadline && s.lost) {
      // Never submitted to the rings as they are now: nothing reaches it.
      ended->emplace_back(std::move(s.done), CommandResult{true, false, 0});
      q.Free(cid);
    } else if (now >= s.deadline) {
      // As a waiter's time-out: the buffers stay the device's until the
      // completion comes (or the ring is reset).
      s.state = Slot::State::kAbandoned;
      ended->emplace_back(std::move(s.done), CommandResult{true, true, 0});
      s.done = nullptr;
    } else {
      q.polled[waiting++] = cid;
    }
  }
  q.polled.resize(waiting);
}

}  // namespace

void PollCommands(uint32_t drive_group, std::chrono::microseconds wait) {
  if (drive_group >= kMaxVirtualControllers) return;
  Queue& q = g_queues[drive_group][QueueOfThisThread() - 1];
  Ended ended;
  {
    std::unique_lock<std::mutex> lock(q.mu);
    if (q.polled.empty() && q.orphaned.empty()) return;
    CollectPolled(q, drive_group, &ended);
    if (ended.empty() && wait.count() > 0 && !q.polled.empty()) {
      Pause(q, lock, Clock::now() + wait);
      CollectPolled(q, drive_group, &ended);
    }
  }
  for (auto& [done, result] : ended) done(result);
}

void ResetGroupQueues(uint32_t drive_group) {
  if (drive_group >= kMaxVirtualControllers) return;
  for (Queue& q : g_queues[drive_group]) {
    std::lock_guard<std::mutex> lock(q.mu);
    if (!q.attached) continue;
    q.tail = q.head = 0;
    q.phase = kPhase;
    q.paused = true;
    for (uint16_t cid = 0; cid < kMaxInFlight; ++cid) {
      Slot& s = q.slots[cid];
      if (s.state == Slot::State::kWaiting) s.lost = true;
      if (s.state == Slot::State::kAbandoned) {
        if (s.release) s.release();
        q.Free(cid);
      }
    }
    q.changed.notify_all();
  }
}

void CloseAllQueues() {
  for (auto& group : g_queues) {
    for (Queue& q : group) {
      std::lock_guard<std::mutex> lock(q.mu);
      q.closed = true;
      OrphanPolled(q);
      q.kept.Drop();
      for (uint16_t cid = 0; cid < q.slots.size(); ++cid) {
        Slot& s = q.slots[cid];
        if (s.state != Slot::State::kAbandoned) continue;
        if (s.release) s.release();
        q.Free(cid);
      }
      q.attached = false;
      q.changed.notify_all();
    }
  }
}

void OpenAllQueues() {
  for (auto& group : g_queues) {
    for (Queue& q : group) {
      std::lock_guard<std::mutex> lock(q.mu);
      OrphanPolled(q);
      q.closed = false;
      q.paused = false;
      q.attached = false;
      q.tail = q.head = 0;
      q.phase = kPhase;
    }
  }
}

void ResumeGroupQueues(uint32_t drive_group) {
  if (drive_group >= kMaxVirtualControllers) return;
  for (Queue& q : g_queues[drive_group]) {
    std::lock_guard<std::mutex> lock(q.mu);
    q.paused = false;
    q.changed.notify_all();
  }
}

void PublishNamespace(uint32_t drive_group, uint32_t vd, uint64_t first_block, uint64_t blocks) {
  if (drive_group >= kMaxVirtualControllers || vd >= kNamespaces) return;
  uint64_t page = tolva_vir_get_dbs_vaddr(drive_group);
  if (!page) return;
  auto* entry = reinterpret_cast<uint64_t*>(page + kNamespaceTable + 16 * vd);
  // The count says whether the entry holds a namespace: it goes last when the
  // entry is written and first when it is cleared.
  if (blocks == 0) {
    __atomic_store_n(&entry[1], uint64_t{0}, __ATOMIC_RELEASE);
    __atomic_store_n(&entry[0], uint64_t{0}, __ATOMIC_RELAXED);
    return;
  }
  __atomic_store_n(&entry[1], uint64_t{0}, __ATOMIC_RELEASE);
  __atomic_store_n(&entry[0], first_block, __ATOMIC_RELAXED);
  __atomic_store_n(&entry[1], blocks, __ATOMIC_RELEASE);
}

void WakeGroupQueues(uint32_t drive_group) {
  if (drive_group >= kMaxVirtualControllers) return;
  for (Queue& q : g_queues[drive_group]) q.changed.notify_all();
}

}  // namespace vnvme
