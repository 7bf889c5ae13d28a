// The driver's passes of the kernel library's doorbell forwarding: while the
// virtual NVMe controller is registered and has asked forwarding for a
// drive, one thread calls DblFw_DoForward whenever a doorbell write is
// announced (sim/machine/doorbell_writes.h), so that what the GPU writes
// into a forwarded drive's shadow doorbell page reaches the drive's
// registers; with nothing written, or no drive forwarded, it sleeps. Passes
// are made one at a time, as the library requires.

#ifndef TOLVA_SIM_VNVME_DOORBELL_FORWARDING_THREAD_H_
#define TOLVA_SIM_VNVME_DOORBELL_FORWARDING_THREAD_H_

namespace vnvme {

// The name the forwarding thread carries, for profiles and benchmarks.
inline constexpr char kForwardingThreadName[] = "doorbell-fwd";

// Starts the thread (a second call while it runs does nothing).
void StartDoorbellForwarding();
// Ends the thread after its current pass.
void StopDoorbellForwarding();
// Whether the driver forwards any drive now; passes are made only while it
// does (a pass over no drive does nothing).
void SetDoorbellForwardingWanted(bool wanted);

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_DOORBELL_FORWARDING_THREAD_H_
