/*
 * Ties Windows volumes to physical disks by device number: it walks the volumes, asks each for its
 * extents and compares their disk numbers with that of the disk in question. An unreadable volume
 * is left out when handles are collected, but counts as use when the question is whether a disk is
 * occupied. The rest identifies drives: a path prefix selects the NVMe or the SCSI query, and the
 * ids of the drive holding Windows are kept in one process-wide set behind a mutex.
 */
#include "engine/platform/volumes.h"

#include <windows.h>
#include <winioctl.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "engine/platform/disk_query.h"
#include "engine/platform/nvme_query.h"
#include "engine/platform/text.h"

namespace tolva {
namespace {

constexpr DWORD kVolumeNameChars = 512;  // 1024 bytes of UTF-16
constexpr DWORD kExtentsBytes = 1024;
constexpr int kLockTries = 5;

// Writes `*number` only on success, so callers test the result first.
bool DeviceNumber(HANDLE h, DWORD* number) {
  STORAGE_DEVICE_NUMBER n{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned,
                       nullptr)) {
    return false;
  }
  *number = n.DeviceNumber;
  return true;
}

// The disk numbers of every extent of the volume. The buffer starts at 1024
// bytes and grows while the volume answers "more data", so that a volume
// spread over many disks is seen on all of them.
bool ExtentDisks(HANDLE volume, std::vector<DWORD>* disks) {
  std::vector<uint8_t> buf(kExtentsBytes);
  for (;;) {
    DWORD returned = 0;
    if (DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf.data(),
                        static_cast<DWORD>(buf.size()), &returned, nullptr)) {
      break;
    }
    if (GetLastError() != ERROR_MORE_DATA) return false;
    // With ERROR_MORE_DATA the volume still fills in the extent count at the front of the buffer,
    // which gives the size for the next try. With 24-byte extents after an 8-byte header, 1024
    // bytes hold 42 extents, and 60 need 8 + 60 * 24 = 1448.
    DWORD count;
    std::memcpy(&count, buf.data(), sizeof count);
    size_t needed = offsetof(VOLUME_DISK_EXTENTS, Extents) + size_t{count} * sizeof(DISK_EXTENT);
    // A count that already fits would repeat the same call for ever.
    if (needed <= buf.size()) return false;  // no progress to be made
    buf.resize(needed);
  }
  DWORD count;
  std::memcpy(&count, buf.data(), sizeof count);
  // Bounds the loop by what the buffer can hold, whatever count was reported.
  size_t room = (buf.size() - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
  for (size_t i = 0; i < count && i < room; ++i) {
    DISK_EXTENT e;
    std::memcpy(&e, buf.data() + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof e, sizeof e);
    disks->push_back(e.DiskNumber);
  }
  return true;
}

// Calls `visit` with the name of every volume (trailing backslash dropped).
template <typename Visit>
void ForEachVolume(Visit visit) {
  wchar_t name[kVolumeNameChars] = {};
  HANDLE find = FindFirstVolumeW(name, kVolumeNameChars);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring volume = name;
    // With the trailing backslash CreateFileW would open the root directory of the volume, not the
    // volume itself.
    if (!volume.empty() && volume.back() == L'\\') volume.pop_back();
    visit(volume);
  } while (FindNextVolumeW(find, name, kVolumeNameChars));
  FindVolumeClose(find);
}

std::mutex& SystemDriveMutex() {
  static std::mutex mu;
  return mu;
}

// Reached only with SystemDriveMutex held; get_system_drive_ids takes it before filling or copying
// the set.
std::set<std::string>& SystemDriveIds() {
  static std::set<std::string> ids;
  return ids;
}

// Goes from the Windows directory to its mount point, then to the volume name, and puts that name
// to both identity queries. A failed path step ends the search with nothing added; the two queries
// are independent, so either id may be found alone.
void FindSystemDriveIds(std::set<std::string>* ids) {
  char windows[MAX_PATH + 1] = {};
  if (GetWindowsDirectoryA(windows, MAX_PATH) == 0) {
    spdlog::error("Failed to get Windows directory");
    return;
  }
  spdlog::debug("win path: {}\n", windows);
  char mount[MAX_PATH + 1] = {};
  if (!GetVolumePathNameA(windows, mount, MAX_PATH)) {
    spdlog::error("Failed to get windows volume path: {}", GetLastError());
    return;
  }
  spdlog::debug("vol path: {}", mount);
  char volume[MAX_PATH + 1] = {};
  if (!GetVolumeNameForVolumeMountPointA(mount, volume, MAX_PATH)) {
    spdlog::error("Failed to get windows volume name: {}", GetLastError());
    return;
  }
  std::string name = volume;
  // Drops the trailing backslash, as ForEachVolume does, so that the name opens the volume.
  if (!name.empty()) name.pop_back();
  spdlog::debug("vol name: {}", name);
  std::string nqn, model, serial, firmware, transport, wwid;
  uint64_t size = 0;
  if (tolva_os_nvme_get_info(name, &nqn, &model, &serial, &firmware, &size, &transport) == 0) {
    spdlog::debug("got nqn {}", nqn);
    ids->insert(nqn);
  }
  bool backend = false;
  wwid.clear();
  if (scsi_get_dev_info(name, &wwid, &model, &size, &backend) == 0 && !wwid.empty()) {
    spdlog::debug("got wwid {}", wwid);
    ids->insert(wwid);
  }
}

// `prefix` must be in lower case, since only `text` is folded.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    // The cast keeps bytes from 0x80 up from reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<void*> get_disk_volumes(void* disk) {
  std::vector<void*> volumes;
  DWORD number = 0;
  if (!DeviceNumber(disk, &number)) return volumes;
  ForEachVolume([&](const std::wstring& name) {
    std::string narrow = to_narrow(name);
    // Shares reading and writing, because a mounted volume may be in use by others.
    HANDLE v = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (v == INVALID_HANDLE_VALUE) {
      spdlog::error("open {} failed. last error = 0x{:08X}", narrow, GetLastError());
      return;
    }
    std::vector<DWORD> disks;
    if (!ExtentDisks(v, &disks)) {
      spdlog::error("{} IOCTL failed. last error = 0x{:08X}", narrow, GetLastError());
    }
    // ExtentDisks adds numbers only when it succeeds, so after a failure this list is empty and
    // the handle is closed below.
    for (DWORD d : disks) {
      if (d == number) {
        // The handle stays open and passes to the caller. The return leaves only the lambda, and
        // keeps a volume with several extents on this disk from being added twice.
        volumes.push_back(v);
        return;
      }
    }
    CloseHandle(v);
  });
  return volumes;
}

void lock_volume(void* volume) {
  DWORD returned = 0;
  bool locked = false;
  for (int i = 0; i < kLockTries && !locked; ++i) {
    locked = DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
  }
  // Reports the error of the last try; the tries follow each other without a pause.
  if (!locked) spdlog::warn("lock volume failed. last error = 0x{:08X}", GetLastError());
  DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

bool apply_disk_attributes(void* disk, uint64_t mask, bool set) {
  SET_DISK_ATTRIBUTES a{};
  a.Version = sizeof a;
  a.Persist = FALSE;
  // The mask selects the bits to change and Attributes gives their new values. Clearing therefore
  // sends 0 under the same mask, and bits outside it stay as they are.
  a.Attributes = set ? mask : 0;
  a.AttributesMask = mask;
  DWORD returned = 0;
  return DeviceIoControl(disk, IOCTL_DISK_SET_DISK_ATTRIBUTES, &a, sizeof a, nullptr, 0, &returned,
                         nullptr);
}

bool disk_has_volume(const std::string& path) {
  std::set<DWORD> used;
  bool unreadable = false;
  ForEachVolume([&](const std::wstring& name) {
    std::string narrow = to_narrow(name);
    // Access 0 is enough to query the extents and asks for no right to read the volume's data.
    HANDLE v = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (v == INVALID_HANDLE_VALUE) {
      spdlog::error("open {} failed. last error = 0x{:08X}", narrow, GetLastError());
      unreadable = true;
      return;
    }
    std::vector<DWORD> disks;
    if (!ExtentDisks(v, &disks)) {
      spdlog::error("{} IOCTL failed. last error = 0x{:08X}", narrow, GetLastError());
      // The walk goes on after a failure, so every unreadable volume is logged; the verdict falls
      // after the disk has been opened.
      unreadable = true;
    }
    used.insert(disks.begin(), disks.end());
    CloseHandle(v);
  });
  std::wstring wide = to_wide(path);
  HANDLE disk = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    spdlog::error("open {} failed. last error = 0x{:08X}", path, GetLastError());
    return true;
  }
  DWORD number = 0;
  bool numbered = DeviceNumber(disk, &number);
  if (!numbered) spdlog::error("{} IOCTL failed. last error = 0x{:08X}", path, GetLastError());
  CloseHandle(disk);
  // A volume that could not be read may lie on this disk: taking the disk
  // could destroy it, so the disk counts as in use.
  if (!numbered || unreadable) return true;
  return used.count(number) != 0;
}

// The kind is set before the query runs, so it is set even if the query then fails. A -22 result
// leaves both `*identity` and `*kind` untouched.
int parse_disk_path(const std::string& path, std::string* identity, int* kind) {
  if (StartsWithNoCase(path, "\\\\?\\scsi#disk&ven_nvme")) {
    *kind = kDiskKindNvme;
    std::string model, serial, firmware, transport;
    uint64_t capacity = 0;
    int rc =
        tolva_os_nvme_get_info(path, identity, &model, &serial, &firmware, &capacity, &transport);
    return rc < 0 ? rc : 0;
  }
  if (StartsWithNoCase(path, "\\\\?\\scsi#disk&ven_tolva")) return -22;
  *kind = kDiskKindScsi;
  std::string model;
  uint64_t size = 0;
  bool backend = false;
  int rc = scsi_get_dev_info(path, identity, &model, &size, &backend);
  // Only negative results count as failures; anything else is returned as 0.
  return rc < 0 ? rc : 0;
}

std::set<std::string> get_system_drive_ids() {
  std::lock_guard<std::mutex> lock(SystemDriveMutex());
  std::set<std::string>& ids = SystemDriveIds();
  if (ids.empty()) FindSystemDriveIds(&ids);
  // Returns a copy made under the lock, so callers can use it without holding the mutex.
  return ids;
}

// Three rules in order. Equal texts match. A reported id starting with 'i' is then decided by
// comparing both texts from their second character: "ieui.0025" matches "xeui.0025". Otherwise the
// first 12 characters ("t10." and an 8-character vendor) are skipped and the whole rest must equal
// `wanted`: "t10.ABCDEFGH0001" matches "0001". The length test keeps compare from throwing on
// shorter ids.
bool wwid_matches(const std::string& reported, const std::string& wanted) {
  if (reported == wanted) return true;
  // "ieui." and "xeui." name the same EUI-64.
  if (!reported.empty() && reported[0] == 'i')
    return !wanted.empty() && reported.compare(1, std::string::npos, wanted, 1) == 0;
  // A T10 id ends in the vendor-specific part that the product reports alone.
  return reported.size() >= 12 && reported.compare(12, std::string::npos, wanted) == 0;
}

}  // namespace tolva
