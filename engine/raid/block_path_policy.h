// Which paths may back a block-device drive. The engine overwrites every byte
// of such a drive, so a path named by a caller must not reach anything else:
// it is either a whole disk of the machine that holds nothing (not the system
// disk, no volume on it, not one of the engine's own virtual disks), or a file
// inside the folder set aside for drive files.

#ifndef TOLVA_ENGINE_RAID_BLOCK_PATH_POLICY_H_
#define TOLVA_ENGINE_RAID_BLOCK_PATH_POLICY_H_

#include <string>

namespace tolva {

// The setting that names the folder of drive files, and its default: a
// folder under the engine's install folder.
inline constexpr char kBlockFileDirSetting[] = "blk_file_dir";
std::string default_block_file_dir();  // ...\Quorvex\blk_files

// True when `path` names a file inside `allowed_dir` (both absolute Windows
// paths, compared without regard to ASCII case after "." and ".." are
// resolved). Refused: relative paths, ".." above the drive's root, device
// names (NUL, COM1, ...), stream names, wildcards and names that Windows
// would silently shorten (trailing dots or blanks).
bool file_path_inside(const std::string& path, const std::string& allowed_dir);

// True when `path` is a disk interface path of an ordinary disk of the
// machine that is not the system disk and holds no volume. Fails closed: a
// disk whose identity or volumes cannot be read is refused.
bool disk_path_unused(const std::string& path);

// The whole rule: device paths ("\\?\", "\\.\") must be unused disks, every
// other path a file inside `allowed_dir`. Each refusal is logged.
bool block_path_allowed(const std::string& path, const std::string& allowed_dir);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_BLOCK_PATH_POLICY_H_
