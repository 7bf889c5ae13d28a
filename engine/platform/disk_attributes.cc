#include "engine/platform/disk_attributes.h"

#include <windows.h>
#include <winioctl.h>

#include <spdlog/spdlog.h>

#include <vector>

#include "engine/platform/volumes.h"

namespace tolva {
namespace {

constexpr uint64_t kOffline = 1;   // DISK_ATTRIBUTE_OFFLINE
constexpr uint64_t kReadOnly = 2;  // DISK_ATTRIBUTE_READ_ONLY

// The open disk and the volumes on it, closed together.
class OpenDisk {
 public:
  explicit OpenDisk(const std::string& path)
      : disk_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)) {
    if (ok()) volumes_ = get_disk_volumes(disk_);
  }
  ~OpenDisk() {
    for (void* v : volumes_) CloseHandle(v);
    if (ok()) CloseHandle(disk_);
  }
  OpenDisk(const OpenDisk&) = delete;
  OpenDisk& operator=(const OpenDisk&) = delete;

  bool ok() const { return disk_ != INVALID_HANDLE_VALUE; }
  HANDLE disk() const { return disk_; }

  void LockVolumes() {
    for (void* v : volumes_) lock_volume(v);
  }
  // Unlocking lets Windows mount the volumes again; asking for the logical
  // drives refreshes their letters.
  void UnlockVolumes() {
    DWORD returned = 0;
    for (void* v : volumes_) {
      DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
      GetLogicalDrives();
    }
  }

 private:
  HANDLE disk_;
  std::vector<void*> volumes_;
};

// One attribute change; false (logged with `what`) when Windows refused it.
bool Apply(HANDLE disk, uint64_t mask, bool set, const char* what, const std::string& path) {
  if (apply_disk_attributes(disk, mask, set)) return true;
  spdlog::error(fmt::runtime(what), path, GetLastError());
  return false;
}

int OpenFailed(const std::string& path) {
  spdlog::debug("failed to open devpath[{}] LastError={}", path, GetLastError());
  return -11;
}

}  // namespace

int set_disk_attributes(const std::string& path, bool set) {
  OpenDisk d(path);
  if (!d.ok()) return OpenFailed(path);
  bool done = true;
  if (set) {
    d.LockVolumes();
    done &= Apply(d.disk(), kReadOnly, true, "Set {} readonly failed. last error = 0x{:08X}", path);
    d.UnlockVolumes();
    d.LockVolumes();
    done &= Apply(d.disk(), kOffline, true, "Set {} offline failed. last error = 0x{:08X}", path);
    d.UnlockVolumes();
  } else {
    done &=
        Apply(d.disk(), kReadOnly, false, "Clear {} readonly failed. last error = 0x{:08X}", path);
    done &= Apply(d.disk(), kOffline, false, "Set {} online failed. last error = 0x{:08X}", path);
  }
  // The callers hide disks so that Windows cannot write to them: a refused
  // change must not pass for done.
  return done ? 0 : -5;
}

int set_disk_readonly(const std::string& path, bool set) {
  OpenDisk d(path);
  if (!d.ok()) return OpenFailed(path);
  bool done = true;
  if (!set) {
    done &=
        Apply(d.disk(), kReadOnly, false, "Clear {} readonly failed. last error = 0x{:08X}", path);
  }
  d.LockVolumes();
  if (set) {
    done &= Apply(d.disk(), kReadOnly, true, "Set {} readonly failed. last error = 0x{:08X}", path);
  }
  d.UnlockVolumes();
  return done ? 0 : -5;
}

}  // namespace tolva
