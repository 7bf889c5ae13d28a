// A physical drive's first I/O queue, which its miniport creates for this
// controller and never submits on. Commands placed here complete through the
// miniport's relay: its interrupt routine calls the poll routine with the
// drive group the drive is bound to, and the controller then reaps the
// queue's completion ring itself and moves its head doorbell. The relay is a
// hint (it passes a few entries per interrupt), so each call reaps all that
// is new on the queues of the group's drives.
//
// A drive's queue is used once a reset bound the drive's miniport to a drive
// group; each such reset makes the queue anew, empty and at position 0.
// Doorbells go to the drive's registers and to its shadow page, from which
// doorbell forwarding copies them when it is on for the drive.

#ifndef TOLVA_SIM_VNVME_DRIVE_QUEUE_H_
#define TOLVA_SIM_VNVME_DRIVE_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <optional>

namespace vnvme {

// The drive's reset bound it to `drive_group`: its queue starts afresh.
void BindDriveQueue(uint32_t kernel_id, uint32_t drive_group);
// The drive's controller was disabled, or this controller goes away.
void UnbindDriveQueue(uint32_t kernel_id);
void UnbindAllDriveQueues();

// Flushes the drive's namespace through its queue: the completion's NVMe
// status, or nullopt when the drive's queue is not in use or no completion
// was relayed in time (the caller may then go another way; a flush can be
// repeated).
std::optional<uint16_t> FlushThroughDriveQueue(uint32_t kernel_id,
                                               std::chrono::milliseconds timeout);

// From the poll routine: a completion of a drive bound to `drive_group`.
void DriveQueueRelayed(uint32_t drive_group);

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_DRIVE_QUEUE_H_
