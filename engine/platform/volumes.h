// Windows' view of a disk's contents: its volumes, whether Windows is using
// it, which drive holds the system volume, and the drive kind behind a disk
// interface path.

#ifndef TOLVA_ENGINE_PLATFORM_VOLUMES_H_
#define TOLVA_ENGINE_PLATFORM_VOLUMES_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tolva {

// Disk kinds of `parse_disk_path`.
inline constexpr int kDiskKindNvme = 1;
inline constexpr int kDiskKindScsi = 3;

// Open handles (Windows HANDLEs) of every volume with an extent on the open
// disk `disk`; the caller closes them. Empty when the disk has no number.
std::vector<void*> get_disk_volumes(void* disk);

// Locks the volume (up to five tries), then dismounts it in every case.
void lock_volume(void* volume);

// Sets (`set`) or clears the disk attribute bits `mask`, not persistently.
bool apply_disk_attributes(void* disk, uint64_t mask, bool set);

// True when a Windows volume has an extent on the disk at `path`. Fails
// closed: a volume whose extents cannot be read, or a disk whose number
// cannot be read, counts as in use.
bool disk_has_volume(const std::string& path);

// NVMe disks of the inbox driver (kind 1, identity = NQN) and other disks
// (kind 3, identity = WWID). -22 for a disk the product presents, or the
// identity query's negative result.
int parse_disk_path(const std::string& path, std::string* identity, int* kind);

// NQNs and WWIDs of the drive holding the Windows system volume, found once
// (the lookup is tried again while it has found nothing).
std::set<std::string> get_system_drive_ids();

// True when the reported identifier names the wanted drive.
bool wwid_matches(const std::string& reported, const std::string& wanted);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_VOLUMES_H_
