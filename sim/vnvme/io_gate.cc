#include "sim/vnvme/io_gate.h"

#include <thread>

namespace vnvme {

IoGate::Lane& IoGate::LaneOfThisThread() {
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t lane = next.fetch_add(1, std::memory_order_relaxed) % kLanes;
  return lanes_[lane];
}

// The count goes up before the look at the gate and the writer closes it
// before it reads the counts (both sequentially consistent): either the
// writer sees this thread inside, or this thread sees the gate closed.
bool IoGate::TryEnter(Lane& lane) {
  lane.inside.fetch_add(1, std::memory_order_seq_cst);
  if (!closed_.load(std::memory_order_seq_cst)) return true;
  lane.inside.fetch_sub(1, std::memory_order_release);
  return false;
}

void IoGate::Leave(Lane& lane) {
  lane.inside.fetch_sub(1, std::memory_order_release);
}

void IoGate::WaitOpen() {
  std::lock_guard<std::mutex> wait(writer_);
}

void IoGate::Close() {
  writer_.lock();
  closed_.store(true, std::memory_order_seq_cst);
  for (Lane& lane : lanes_)
    while (lane.inside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void IoGate::Open() {
  closed_.store(false, std::memory_order_release);
  writer_.unlock();
}

bool IoGate::PolledStarted(Lane& lane) {
  return lane.polled.fetch_add(1, std::memory_order_acq_rel) == 0;
}

// Under the lane's lock the owner is kept exactly while the count, looked at
// there, is above zero: a start and an end that cross keep the count and the
// owner in step whichever takes the lock first.
void IoGate::Keep(Lane& lane, std::shared_ptr<void> owner) {
  std::lock_guard<std::mutex> lock(lane.mu);
  if (lane.polled.load(std::memory_order_acquire) > 0 && !lane.keep) lane.keep = std::move(owner);
}

std::shared_ptr<void> IoGate::PolledEnded(Lane& lane) {
  if (lane.polled.fetch_sub(1, std::memory_order_acq_rel) != 1) return nullptr;
  std::lock_guard<std::mutex> lock(lane.mu);
  if (lane.polled.load(std::memory_order_acquire) != 0) return nullptr;
  return std::move(lane.keep);
}

uint32_t IoGate::PolledInFlight() const {
  uint32_t n = 0;
  for (const Lane& lane : lanes_) n += lane.polled.load(std::memory_order_acquire);
  return n;
}

}  // namespace vnvme
