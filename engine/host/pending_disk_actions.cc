/*
 * Keeps a table of one-time disk actions per virtual drive and carries out those actions on the
 * drive's disk. The table functions only record, change or hand over flags under one mutex; they
 * touch no disk. The disk functions read nothing from the table, so it is for the caller to take
 * an entry, check the disk and then run the actions that were flagged.
 */
#include "engine/host/pending_disk_actions.h"

#include <windows.h>
#include <winioctl.h>

#include <map>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/platform/disk_query.h"
#include "engine/platform/volumes.h"
#include "engine/raid/virtual_drive.h"

namespace tolva {
namespace {

// Unit of block_num() in the size check: 262144 blocks make 1073741824 bytes.
constexpr uint64_t kGroupBlockBytes = 4096;

struct Table {
  std::mutex mutex;
  std::map<std::pair<int32_t, int32_t>, DiskActions> entries;
};

// Allocated once and not freed, so the mutex and map remain usable by threads that still run while
// static objects are destroyed.
Table& Pending() {
  static auto* table = new Table();
  return *table;
}

// Opens the virtual drive's disk for reading and writing; logs a failure.
HANDLE OpenVirtualDisk(const TolvaVirtualDrive& vd) {
  std::string path = vd.get_disk_path();
  HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    spdlog::debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, vd.dg_id(),
                  vd.vd_id(), GetLastError());
  }
  // An open handle belongs to the caller, which must close it.
  return disk;
}

}  // namespace

void SetPendingDiskActions(int32_t dg_id, int32_t vd_id, bool clean) {
  std::lock_guard lock(Pending().mutex);
  Pending().entries[{dg_id, vd_id}] = DiskActions{clean, true};
}

void ClearPendingDiskClean(int32_t dg_id, int32_t vd_id) {
  std::lock_guard lock(Pending().mutex);
  auto it = Pending().entries.find({dg_id, vd_id});
  if (it != Pending().entries.end()) it->second.clean = false;
}

void ClearPendingDiskActions(int32_t dg_id, int32_t vd_id) {
  std::lock_guard lock(Pending().mutex);
  Pending().entries.erase({dg_id, vd_id});
}

DiskActions PeekPendingDiskActions(int32_t dg_id, int32_t vd_id) {
  std::lock_guard lock(Pending().mutex);
  auto it = Pending().entries.find({dg_id, vd_id});
  return it == Pending().entries.end() ? DiskActions{} : it->second;
}

DiskActions TakePendingDiskActions(int32_t dg_id, int32_t vd_id) {
  std::lock_guard lock(Pending().mutex);
  auto it = Pending().entries.find({dg_id, vd_id});
  if (it == Pending().entries.end()) return {};
  // Copied before the erase, which ends the life of the entry. Lookup and removal share one lock,
  // so two callers cannot both receive the actions.
  DiskActions actions = it->second;
  Pending().entries.erase(it);
  return actions;
}

// Erases without asking whose disk it is, so DiskIsUnusedVirtualDrive has to be consulted
// beforehand. A failed open or request is only logged, and the caller is not told.
void CleanVirtualDisk(const TolvaVirtualDrive& vd) {
  HANDLE disk = OpenVirtualDisk(vd);
  if (disk == INVALID_HANDLE_VALUE) return;
  DWORD returned = 0;
  if (!DeviceIoControl(disk, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned,
                       nullptr))
    spdlog::debug("Clean VD failed. LastError={}", GetLastError());
  CloseHandle(disk);
}

void EnableDiskWriteBack(const TolvaVirtualDrive& vd) {
  HANDLE disk = OpenVirtualDisk(vd);
  if (disk == INVALID_HANDLE_VALUE) return;
  // The request carries the whole structure, so fields not set below are sent as zero.
  DISK_CACHE_INFORMATION info{};
  info.ParametersSavable = 1;
  info.ReadCacheEnabled = 1;
  info.WriteCacheEnabled = 1;
  DWORD returned = 0;
  if (!DeviceIoControl(disk, IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof(info), nullptr, 0,
                       &returned, nullptr))
    spdlog::debug("Enable disk wb failed. LastError={}", GetLastError());
  CloseHandle(disk);
}

bool DiskIsUnusedVirtualDrive(const TolvaVirtualDrive& vd, const std::string& disk_name) {
  std::string wwid, model;
  uint64_t size = 0;
  bool backend = false;
  if (scsi_get_dev_info(disk_name, &wwid, &model, &size, &backend) != 0) return false;
  if (!wwid_matches(wwid, vd.nqn()) || size != vd.block_num() * kGroupBlockBytes) {
    spdlog::warn("DG{}/VD{}: disk {} is not the virtual drive's; not cleaned", vd.dg_id(),
                 vd.vd_id(), disk_name);
    return false;
  }
  if (disk_has_volume(disk_name)) {
    spdlog::warn("DG{}/VD{}: disk {} holds a volume; not cleaned", vd.dg_id(), vd.vd_id(),
                 disk_name);
    return false;
  }
  return true;
}

}  // namespace tolva
