// The one-time actions that the creation of a virtual drive asks of its
// disk's first arrival: remove the partition layout (a clean disk) and turn
// the write cache on. A process-wide table keyed by (drive group, virtual
// drive), not persisted; the creation sets an entry, the first arrival of
// the disk consumes it and the deletion of the virtual drive drops it, so a
// later drive at the same position never inherits it.

#ifndef TOLVA_ENGINE_HOST_PENDING_DISK_ACTIONS_H_
#define TOLVA_ENGINE_HOST_PENDING_DISK_ACTIONS_H_

#include <cstdint>
#include <string>

namespace tolva {

class TolvaVirtualDrive;

struct DiskActions {
  bool clean = false;
  bool write_back = false;
};

// A new virtual drive at (dg_id, vd_id): its disk gets its write cache
// turned on at its first arrival and, with `clean`, its partition layout
// removed. Replaces what an earlier drive at that position left.
void SetPendingDiskActions(int32_t dg_id, int32_t vd_id, bool clean);
// The new virtual drive failed to start: its disk is not cleaned.
void ClearPendingDiskClean(int32_t dg_id, int32_t vd_id);
// The virtual drive at (dg_id, vd_id) is deleted: nothing stays pending.
void ClearPendingDiskActions(int32_t dg_id, int32_t vd_id);
// What is pending for (dg_id, vd_id), without consuming it.
DiskActions PeekPendingDiskActions(int32_t dg_id, int32_t vd_id);
// Consumes what is pending; positions without an entry stay without one.
DiskActions TakePendingDiskActions(int32_t dg_id, int32_t vd_id);

// Removes the partition layout of the virtual drive's disk.
void CleanVirtualDisk(const TolvaVirtualDrive& vd);
// Turns the virtual drive's disk write cache on.
void EnableDiskWriteBack(const TolvaVirtualDrive& vd);

// True when the disk at `disk_name` (\\.\PHYSICALDRIVEn) is this virtual
// drive's own (its identity names the drive's NQN and its size is the
// drive's) and no volume is mounted on it: only then may a clean erase it.
bool DiskIsUnusedVirtualDrive(const TolvaVirtualDrive& vd, const std::string& disk_name);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_PENDING_DISK_ACTIONS_H_
