/*
 * Decides whether a path may back a drive, splitting on its prefix. Device paths must match a
 * listed disk and then pass the identity, system-disk and volume checks in that order; other paths
 * are broken into components and compared with those of the allowed folder. The file check works
 * on the text alone and never opens the path.
 */
#include "engine/raid/block_path_policy.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "engine/platform/disk_query.h"
#include "engine/platform/ignore_case.h"
#include "engine/platform/paths.h"
#include "engine/platform/volumes.h"

namespace tolva {
namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Names that Windows opens as a device in any folder, with any extension.
bool IsReservedDeviceName(std::string_view name) {
  // Cuts at the first dot: "nul.tar.gz" is tested as "nul", and a name without a dot is tested
  // whole.
  std::string_view base = name.substr(0, name.find('.'));
  for (const char* reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoreCase(base, reserved)) return true;
  }
  // COM1 and lpt9 match; COM and COM10 do not, since the length must be exactly 4.
  if (base.size() == 4 && (StartsWithNoCase(base, "COM") || StartsWithNoCase(base, "LPT")) &&
      base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  return false;
}

// A name that names exactly what it says: no stream, no wildcard, nothing
// that Windows would strip.
bool IsPlainName(std::string_view name) {
  if (name.find_first_of(":*?\"<>|") != std::string_view::npos) return false;
  for (char c : name) {
    // Without the cast, UTF-8 bytes from 0x80 up could be negative as char and would be refused as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  // back() needs a non-empty name; AbsoluteComponents() skips empty ones before it calls.
  char last = name.back();
  return last != '.' && last != ' ' && !IsReservedDeviceName(name);
}

// "X:\a\b\..\c" -> {"x:", "a", "c"}; none for a path that is not absolute
// or whose components are not plain names.
std::optional<std::vector<std::string>> AbsoluteComponents(std::string_view path) {
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      !IsSeparator(path[2])) {
    return std::nullopt;
  }
  std::vector<std::string> parts{{AsciiLower(path[0]), ':'}};
  size_t pos = 3;
  while (pos <= path.size()) {
    size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view name = path.substr(pos, end - pos);
    pos = end + 1;
    // "." and ".." are handled before IsPlainName(), which would refuse them for their trailing
    // dot.
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Only the drive letter is left, so this ".." would climb above the root.
      if (parts.size() == 1) return std::nullopt;
      parts.pop_back();
      continue;
    }
    if (!IsPlainName(name)) return std::nullopt;
    parts.emplace_back(name);
  }
  return parts;
}

bool IsSystemDisk(const std::string& identity) {
  for (const std::string& id : get_system_drive_ids()) {
    if (wwid_matches(id, identity) || wwid_matches(identity, id)) return true;
  }
  return false;
}

}  // namespace

std::string default_block_file_dir() {
  return get_program_files_dir() + "\\Quorvex\\blk_files";
}

bool file_path_inside(const std::string& path, const std::string& allowed_dir) {
  auto file = AbsoluteComponents(path);
  auto folder = AbsoluteComponents(allowed_dir);
  // The file needs at least one component more, so the folder itself is refused. Comparing whole
  // components keeps "C:\blk2\f" out of "C:\blk".
  if (!file || !folder || file->size() <= folder->size()) return false;
  for (size_t i = 0; i < folder->size(); ++i) {
    if (!EqualsIgnoreCase((*file)[i], (*folder)[i])) return false;
  }
  return true;
}

bool disk_path_unused(const std::string& path) {
  std::set<std::string> disks;
  list_disk_paths(&disks, false, true);
  list_scsi_disks(&disks);
  bool listed = false;
  for (const std::string& disk : disks) listed = listed || EqualsIgnoreCase(disk, path);
  if (!listed) {
    spdlog::error("Block path {} is not a disk of this machine", path);
    return false;
  }
  std::string identity;
  int kind = 0;
  // An empty identity is refused even when the call succeeds, because IsSystemDisk() would have
  // nothing to compare.
  if (int rc = parse_disk_path(path, &identity, &kind); rc < 0 || identity.empty()) {
    spdlog::error("Block path {}: disk identity unreadable ({})", path, rc);
    return false;
  }
  if (IsSystemDisk(identity)) {
    spdlog::error("Block path {} is the system disk", path);
    return false;
  }
  if (disk_has_volume(path)) {
    spdlog::error("Block path {} holds a volume", path);
    return false;
  }
  return true;
}

bool block_path_allowed(const std::string& path, const std::string& allowed_dir) {
  if (StartsWithNoCase(path, "\\\\?\\") || StartsWithNoCase(path, "\\\\.\\")) {
    return disk_path_unused(path);
  }
  if (!file_path_inside(path, allowed_dir)) {
    spdlog::error("Block path {} is outside the drive file folder {}", path, allowed_dir);
    return false;
  }
  return true;
}

}  // namespace tolva
