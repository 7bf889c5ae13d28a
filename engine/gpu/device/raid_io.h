// One virtual-drive command of a drive group, carried out on the members:
// read, write, flush and dataset management split by the group's stripe
// geometry, with parity and reconstruction where the mode has them.

#ifndef TOLVA_ENGINE_GPU_DEVICE_RAID_IO_H_
#define TOLVA_ENGINE_GPU_DEVICE_RAID_IO_H_

#include <cstddef>
#include <cstdint>

#include "engine/gpu/device/nvme_wire.h"
#include "engine/gpu/device/stripe_map.h"
#include "engine/gpu/virtual_controller.h"

namespace tolva::device {

// Drive states of the member entries that matter here.
constexpr uint8_t kDriveOnline = 1;
constexpr uint8_t kDriveFailed = 3;
constexpr uint8_t kDriveMissing = 6;
constexpr uint8_t kDriveRebuild = 5;

struct MemberView {
  int kernel_id = -1;
  uint8_t state = 0;
  uint8_t lba_shift = 12;
  uint8_t qlen_shift = 0;
  uint32_t nsid = 0;
};

// A live drive-group record as the data path reads it.
struct GroupView {
  int dg = 0;
  StripeGeometry geometry;
  uint16_t state = 0;
  bool read_only = false;
  MemberView members[kMaxMembers];
};

// Whether the data path writes to member `m`: online or rebuilding, and not
// reported failed or missing. Other members' queues and doorbells may be gone.
bool Writable(const uint8_t* page, const MemberView& m);

// Whether the live record of group `dg` is active (it may still have an
// unusable geometry).
bool GroupActive(const uint8_t* ipc_page, int dg);

// Reads the live record of group `dg` from the IPC page; false when the
// record is inactive or its geometry is unusable.
bool ReadGroup(const uint8_t* ipc_page, int dg, GroupView* group);

// The serving block's work area in the GPU pool: data slots and PRP pages.
// Slot m (of member m) holds `slot_pages` blocks; the PRP list pages follow
// the slots of every member.
struct Scratch {
  uint8_t* view = nullptr;
  const uint64_t* physical = nullptr;  // of each page
  uint32_t slot_pages = 0;             // rows per batch too
  uint32_t prp_lists = 0;              // page of the first PRP list
};
constexpr uint32_t kBatchRows = 32;  // rows per member command (128 KiB)
constexpr uint32_t kScratchPages = 2048;
bool ScratchOfBlock(int block, Scratch* scratch);

// A command a serving block keeps in flight beside others: each has the
// part of the block's scratch of its place in the block's pool, and goes
// on from where it stands at each step.
struct VdCommand;
constexpr int kCommandsInFlight = 8;
size_t VdCommandBytes();  // of one, in the pool "vd_commands"
// Place `index` (< kCommandsInFlight) of serving block `block`.
VdCommand* CommandOfBlock(int block, int index);

enum class Started {
  kInFlight,   // goes on with StepCommand
  kFinished,   // its status is known already
  kServeAlone  // needs ServeCommand, with nothing else of the block in flight
};
// Takes on `command` as ServeCommand would, in place `index` of the block
// whose scratch is `scratch`; the status of a finished one in `*status`.
Started StartCommand(VdCommand* vd, int index, uint8_t* ipc_page, const GroupView& group,
                     const Sqe& command, const vctrl::NamespaceEntry* namespaces, int qid,
                     const Scratch& scratch, uint16_t* status);

enum class Stepped { kWaiting, kMoved, kFinished };
// Takes the command on as far as it goes now; once finished, its status is
// in `*status`. `ending`: the kernels are asked to end; a command waiting
// for its rows then ends at once with `*dropped` set, to be taken again at
// the next launch, and one at its members goes on until its rounds end.
Stepped StepCommand(VdCommand* vd, bool ending, uint16_t* status, bool* dropped);

// The row-lock word a command waits for, if any (false when it waits for
// none), and the value it saw.
bool CommandWaitWord(const VdCommand* vd, uint64_t* address, uint32_t* value);

// Carries out `command` for group `group` on member queue `qid`, with the
// namespaces of the group's virtual controller; the NVMe status field.
uint16_t ServeCommand(uint8_t* ipc_page, const GroupView& group, const Sqe& command,
                      const vctrl::NamespaceEntry* namespaces, int qid, const Scratch& scratch);

// Releases every row lock (between launches, when nothing runs).
void ResetRowLocks();

// Background work on rows [r0, r1) of a group (r1 - r0 <= kBatchRows), on
// member queue `qid`.
enum class RowWork {
  kRebuild,  // rebuilding members get what the other members imply
  kSync,     // redundancy made anew from the data (initialisation, resync)
  kCheck,    // redundancy compared with the data
};
// For kCheck: each inconsistent place (stripe row for parity modes, group
// block for mirrors) is passed to `found`, and mended when `repair` is set.
// False when a member failed or too few remain; the rows are then left.
using FoundInconsistency = void (*)(uint64_t place, bool repaired);
bool BackgroundRows(uint8_t* ipc_page, const GroupView& group, RowWork work, uint64_t r0,
                    uint64_t r1, int qid, const Scratch& scratch, bool repair,
                    FoundInconsistency found);

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_RAID_IO_H_
