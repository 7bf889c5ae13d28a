// The geometry of a drive group that its mode and members fix: how many
// blocks a group offers, how many of its members carry data in a stripe row,
// what every member must provide, how a virtual drive's size is rounded, the
// identity text of a new virtual drive, and the NQN prefix of virtual drives.
//
// Every rule here refuses a member count its mode cannot have (zero sizes,
// never a division by zero), so a damaged configuration cannot crash the
// engine.

#ifndef TOLVA_ENGINE_RAID_DRIVE_GROUP_GEOMETRY_H_
#define TOLVA_ENGINE_RAID_DRIVE_GROUP_GEOMETRY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tolva {

// Size in 4 KiB blocks of a drive group of `members` drives whose smallest
// usable size is `smallest_sectors` 512-byte sectors. `mode` is DGM_RAID0 to
// DGM_RAID6; 0 for an unknown mode or a member count the mode cannot have.
uint64_t DriveGroupBlocks(int32_t mode, uint64_t smallest_sectors, uint64_t members);

// True when `members` drives can form a group of `mode`: RAID0 1 or more,
// RAID1 2 or more, RAID10 an even number of 2 or more, RAID5 3 or more,
// RAID6 4 or more.
bool drive_group_layout_valid(int32_t mode, uint64_t members);

// Members of `mode` that carry data in one stripe row: RAID0 and RAID10 n,
// RAID1 1, RAID5 n - 1, RAID6 n - 2; -1 for an unknown mode.
int64_t data_pd_count(int32_t mode, uint64_t members);

// Parity members of a stripe row: 1 for RAID5, 2 for RAID6, else 0.
int32_t parity_count_of(int32_t mode);

// 512-byte sectors every member of a group of `block_num` 4 KiB blocks must
// provide; 0 when the layout is not valid.
uint64_t required_pd_sectors(int32_t mode, uint64_t members, uint64_t block_num);

// Sectors over which a member's background position runs; RAID10 counts the
// whole mirror pair's span only while the group initialises by writing zeros
// (`zero_init`). 0 when the layout is not valid.
uint64_t member_sectors(int32_t mode, uint64_t members, uint64_t block_num, bool zero_init);

// A virtual drive of `bytes` in 4 KiB blocks, rounded up to whole stripe
// rows (data members x 4096 bytes); `rounded_bytes` receives the rounded
// size. 0 when the layout is not valid.
uint64_t align_vd_blocks(int32_t mode, uint64_t members, uint64_t bytes, uint64_t* rounded_bytes);

// 64-bit FNV-1a of `text`.
uint64_t fnv1a64(const std::string& text);

// Identity text of a new virtual drive: the FNV-1a hash of the decimal mode,
// the member guids in member order, the decimal vd id and the decimal size in
// blocks, as 16 upper-case hexadecimal digits.
std::string make_vd_identity(int32_t mode, const std::vector<std::string>& member_guids,
                             int32_t vd_id, uint64_t blocks);

// NQN prefix of the virtual drives.
inline constexpr char kVirtualDriveNqnPrefix[] = "nqn.2021-01.com.quorvex:";

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_DRIVE_GROUP_GEOMETRY_H_
