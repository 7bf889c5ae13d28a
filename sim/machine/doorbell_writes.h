// Doorbell values that an agent of the simulated machine stores into memory
// rather than into a device's registers (a shadow doorbell page that the
// kernel library forwards to the drive). The writer announces each store
// here; the forwarding sleeps on the announcements while nothing is written,
// instead of looking at the pages on a timer. One count per process: the
// host executable carries it for its drivers.

#ifndef TOLVA_SIM_MACHINE_DOORBELL_WRITES_H_
#define TOLVA_SIM_MACHINE_DOORBELL_WRITES_H_

#include <chrono>
#include <cstdint>

namespace sim {

// Announcements so far (wraps). Counted only while someone watches.
uint32_t DoorbellWriteCount();

// The forwarding watches while it has drives to forward. Unwatched, an
// announcement costs a fence and no store: the writers (every GPU store into
// memory) then share no line.
void WatchDoorbellWrites(bool watch);

// After the store: counts it, and wakes the forwarding when it sleeps.
void AnnounceDoorbellWrite();

// Sleeps until the count differs from `seen`, at most about `timeout` (to
// within two ticks of the sleep watcher).
void WaitForDoorbellWrite(uint32_t seen, std::chrono::nanoseconds timeout);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_DOORBELL_WRITES_H_
