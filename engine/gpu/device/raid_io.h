// One virtual-drive command of a drive group, carried out on the members:
// read, write, flush and dataset management split by the group's stripe
// geometry, with parity and reconstruction where the mode has them.

#ifndef TOLVA_ENGINE_GPU_DEVICE_RAID_IO_H_
#define TOLVA_ENGINE_GPU_DEVICE_RAID_IO_H_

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

// Reads the live record of group `dg` from the IPC page; false when the
// record is inactive or its geometry is unusable.
bool ReadGroup(const uint8_t* ipc_page, int dg, GroupView* group);

// The serving block's work area in the GPU pool: data slots and PRP pages.
struct Scratch {
  uint8_t* view = nullptr;
  const uint64_t* physical = nullptr;  // of each page
};
constexpr uint32_t kBatchRows = 32;  // rows per member command (128 KiB)
constexpr uint32_t kScratchPages = 2048;
bool ScratchOfBlock(int block, Scratch* scratch);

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
