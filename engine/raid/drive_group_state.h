// The state rules of a drive group: its state follows from its mode, its
// flags and the states of its members, never from a direct assignment.
// Pure: the drive-group object applies the verdict and records the event.

#ifndef TOLVA_ENGINE_RAID_DRIVE_GROUP_STATE_H_
#define TOLVA_ENGINE_RAID_DRIVE_GROUP_STATE_H_

#include <cstdint>
#include <vector>

namespace tolva {

// What the rules need of one member, in member order.
struct MemberCondition {
  int32_t state = 0;   // PhysicalDriveState
  bool stale = false;  // PDF_DEGRADED: its contents are being rebuilt
};

struct StateVerdict {
  // False when the rules cannot decide (unknown mode, a resynchronisation in
  // a state that cannot have one): the group keeps its state and flags.
  bool decided = false;
  int32_t state = 0;   // DriveGroupState
  uint32_t flags = 0;  // the group's flags after the rules
  // Why the rules could not decide, for the caller's log line.
  enum class Undecided { kNone, kUnknownMode, kUnexpectedState } reason = Undecided::kNone;
};

// Applies the member walk of `mode` and then the flag rules (rescue, init,
// resync, inconsistent marking) to a group with `parity` parity members.
StateVerdict evaluate_drive_group_state(int32_t mode, int32_t parity, uint32_t flags,
                                        const std::vector<MemberCondition>& members);

// Event code recorded when a group enters `state`; 0 for none.
uint64_t dg_state_event_code(int32_t state);

// Collapses a state into the class the kernel records store: optimal 1, any
// other online state 2 (degraded), offline or failed 3, initialising or
// resynchronising 4.
uint32_t dg_state_class(int32_t state);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_DRIVE_GROUP_STATE_H_
