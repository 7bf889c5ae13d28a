// The geometry of a drive group that its members' sizes fix: how many blocks
// a group of a RAID mode offers, and the NQN prefix of its virtual drives.

#ifndef TOLVA_ENGINE_RAID_DRIVE_GROUP_GEOMETRY_H_
#define TOLVA_ENGINE_RAID_DRIVE_GROUP_GEOMETRY_H_

#include <cstdint>

namespace tolva {

// Size in 4 KiB blocks of a drive group of `members` drives whose smallest
// usable size is `smallest_sectors` 512-byte sectors. `mode` is DGM_RAID0 to
// DGM_RAID6.
uint64_t DriveGroupBlocks(int32_t mode, uint64_t smallest_sectors, uint64_t members);

// NQN prefix of the virtual drives.
inline constexpr char kVirtualDriveNqnPrefix[] = "nqn.2021-01.com.quorvex:";

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_DRIVE_GROUP_GEOMETRY_H_
