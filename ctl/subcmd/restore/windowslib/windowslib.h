// What the configuration restore needs of Windows: the disks as "\\.\PhysicalDriveN" paths, a
// disk's block count and block size, positioning in an open disk, and taking devices away from
// a driver by installing another compatible driver on them. Messages go to standard output.
#ifndef TOLVA_CTL_SUBCMD_RESTORE_WINDOWSLIB_WINDOWSLIB_H_
#define TOLVA_CTL_SUBCMD_RESTORE_WINDOWSLIB_WINDOWSLIB_H_

#include <windows.h>

#include <setupapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/common/status.h"

namespace tolvactl::windowslib {

// The on-disk records are little endian, the order of every supported host.
enum class ByteOrder { kLittleEndian };
inline constexpr ByteOrder NativeEndian = ByteOrder::kLittleEndian;

// The text for the wide-character calls; the paths it carries are ASCII.
std::wstring Widen(const std::string& text);

// The system's text for a Windows error code.
std::string ErrorText(DWORD error);

// The disks whose interfaces can be opened and numbered, in interface-list order.
Status EnumPhysicalDrives(std::vector<std::string>* paths);
Status QueryPhysicalDriveByName(const std::string& interface_path, std::string* disk_path);
Status QueryPhysicalDriveByHandle(HANDLE disk, std::string* disk_path);

Status QueryDiskSizeByHandle(HANDLE disk, uint64_t* block_count, uint32_t* block_size);
Status SeekFile(HANDLE disk, uint64_t offset);

// Every storage-port device whose driver description equals `description` (without regard to
// case) gets the first compatible driver with another description.
void FindAndUnbindDriver(const std::string& description);
void UnbindDriverByDevice(HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& description);

// Installs `driver` on the device; `need_restart` tells whether the machine must restart.
Status DiInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_V2_W* driver,
                       DWORD flags, bool* need_restart);

}  // namespace tolvactl::windowslib

#endif  // TOLVA_CTL_SUBCMD_RESTORE_WINDOWSLIB_WINDOWSLIB_H_
