// A disk's gate: whole-block I/O passes it from many threads at once, and a
// write of part of a block closes it, so that the blocks it reads, changes
// and writes back see no other I/O of the disk in between.
//
// Each thread counts what it has inside, and its polled requests in flight,
// on a lane of its own: the disk's requesting threads pass the gate with
// every request, and a shared lock or counter would move its cache line
// between their processors each time.

#ifndef TOLVA_SIM_VNVME_IO_GATE_H_
#define TOLVA_SIM_VNVME_IO_GATE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vnvme {

class IoGate {
 public:
  struct alignas(64) Lane {
    std::atomic<uint32_t> inside{0};  // whole-block I/O in the gate now
    std::atomic<uint32_t> polled{0};  // polled requests in flight
    std::mutex mu;                    // guards `keep`
    // The gate's owner while the lane has polled requests in flight: their
    // ends come later, from whichever disk the thread polls.
    std::shared_ptr<void> keep;
  };

  Lane& LaneOfThisThread();

  // Whole-block I/O goes in unless a partial write holds the gate.
  bool TryEnter(Lane& lane);
  void Leave(Lane& lane);
  // Until the partial write that holds the gate has ended.
  void WaitOpen();

  // A partial write: holds the gate once the I/O inside has left it. The
  // polled requests in flight go on; the writer waits for them itself.
  void Close();
  void Open();

  // A polled request of the lane starts (inside the gate): true when it is
  // the only one in flight on the lane, whose owner is then to be kept.
  bool PolledStarted(Lane& lane);
  void Keep(Lane& lane, std::shared_ptr<void> owner);
  // It has ended: the owner to let go once nothing of it is used any more
  // (null while the lane has others in flight).
  std::shared_ptr<void> PolledEnded(Lane& lane);
  uint32_t PolledInFlight() const;

 private:
  static constexpr int kLanes = 64;

  Lane lanes_[kLanes];
  std::atomic<bool> closed_{false};
  std::mutex writer_;  // held by the partial write that holds the gate
};

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_IO_GATE_H_
