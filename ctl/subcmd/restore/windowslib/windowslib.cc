/*
 * Wraps the Windows disk and driver calls behind Status values and plain strings. The disk part
 * lists the present disk interfaces, opens each to learn its PhysicalDrive path, and queries the
 * size of or seeks on a handle that the caller has opened and still owns. The driver part walks
 * the storage ports and gives those with a named driver another compatible one; its failures are
 * printed rather than returned. Error codes pass through ErrorText, whose wording the port loop
 * also uses to recognise its end.
 */
#include "ctl/subcmd/restore/windowslib/windowslib.h"

#include <cfgmgr32.h>
#include <devpkey.h>
#include <newdev.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "ctl/tvoutput/result.h"

namespace tolvactl::windowslib {

// Each character is converted by itself, without a code page, which suits the ASCII device paths
// and names used here.
std::wstring Widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

namespace {

constexpr DWORD kDriverInfoSize = 1568;  // SP_DRVINFO_DATA_V2_W on Windows x64

// Keeps the low byte of each character, the counterpart of Widen for ASCII text. The input must
// end in a zero character.
std::string Narrow(const wchar_t* text) {
  std::string narrow;
  for (; *text != L'\0'; ++text) narrow.push_back(static_cast<char>(*text));
  return narrow;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return Lower(a) == Lower(b);
}

// Call it directly after the function that failed; another Windows call in between may replace the
// code.
Status LastError() {
  return Status::Plain(ErrorText(GetLastError()));
}

}  // namespace

// Gives a fixed English text that does not depend on the system's language. FindAndUnbindDriver
// searches the text for "no more", so the entry for ERROR_NO_MORE_ITEMS must keep those words, or
// the normal end of its loop would be printed as a failure. A code without an entry is shown by
// number, such as "Windows error 1234".
std::string ErrorText(DWORD error) {
  static const std::map<DWORD, std::string> kTexts = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_INVALID_FUNCTION, "Incorrect function."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_READY, "The device is not ready."},
      {ERROR_CRC, "Data error (cyclic redundancy check)."},
      {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
      {ERROR_READ_FAULT, "The system cannot read from the specified device."},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
      {ERROR_SHARING_VIOLATION,
       "The process cannot access the file because it is being used by another process."},
      {ERROR_HANDLE_EOF, "Reached the end of the file."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {ERROR_NO_MORE_ITEMS, "No more data is available."},
      {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
      {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
  };
  auto found = kTexts.find(error);
  return found != kTexts.end() ? found->second : fmt::format("Windows error {}", error);
}

Status EnumPhysicalDrives(std::vector<std::string>* paths) {
  GUID disk_class = GUID_DEVINTERFACE_DISK;
  ULONG length = 0;
  CONFIGRET result = CM_Get_Device_Interface_List_SizeW(&length, &disk_class, nullptr,
                                                        CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  // At least one zero character is allocated, so the walk below finds an end even when the
  // reported length is 0.
  std::vector<wchar_t> list(length > 0 ? length : 1, L'\0');
  if (result == CR_SUCCESS) {
    result = CM_Get_Device_Interface_ListW(&disk_class, nullptr, list.data(),
                                           static_cast<ULONG>(list.size()),
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  }
  if (result != CR_SUCCESS) {
    return Status::Plain(ErrorText(CM_MapCrToWin32Err(result, ERROR_GEN_FAILURE)));
  }
  // Cleared only after the query has succeeded; on failure the caller's list stays as it was.
  paths->clear();
  // The list is a run of zero-terminated strings closed by an empty one, so each step goes past
  // one string and its terminator.
  for (const wchar_t* entry = list.data(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::string disk_path;
    // A disk that cannot be opened or gives no number is left out, and the listing still succeeds.
    if (QueryPhysicalDriveByName(Narrow(entry), &disk_path).ok()) paths->push_back(disk_path);
  }
  return Status();
}

Status QueryPhysicalDriveByName(const std::string& interface_path, std::string* disk_path) {
  HANDLE disk = CreateFileW(Widen(interface_path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    // Captured before the message is written, since the output itself may change the last error.
    Status error = LastError();
    WriteStdout(fmt::format("CreateFile() failed, errmsg = {}\n", error.message()));
    return error;
  }
  Status status = QueryPhysicalDriveByHandle(disk, disk_path);
  CloseHandle(disk);
  return status;
}

// Asks the device for its number and builds the path from it, so number 3 gives the path ending in
// PhysicalDrive3. The handle stays open; closing it is up to the caller.
Status QueryPhysicalDriveByHandle(HANDLE disk, std::string* disk_path) {
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  if (!DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                       &returned, nullptr)) {
    return LastError();
  }
  *disk_path = fmt::format("\\\\.\\PhysicalDrive{}", number.DeviceNumber);
  return Status();
}

Status QueryDiskSizeByHandle(HANDLE disk, uint64_t* block_count, uint32_t* block_size) {
  STORAGE_READ_CAPACITY capacity{};
  // The request expects the structure's size in this field, and the same buffer serves as input
  // and output.
  capacity.Version = sizeof capacity;
  DWORD returned = 0;
  if (!DeviceIoControl(disk, IOCTL_STORAGE_READ_CAPACITY, &capacity, sizeof capacity, &capacity,
                       sizeof capacity, &returned, nullptr)) {
    Status error = LastError();
    WriteStdout(fmt::format("IOCTL_STORAGE_READ_CAPACITY failed. errmsg={}\n", error.message()));
    return error;
  }
  *block_count = static_cast<uint64_t>(capacity.NumberOfBlocks.QuadPart);
  *block_size = capacity.BlockLength;
  return Status();
}

Status SeekFile(HANDLE disk, uint64_t offset) {
  // SetFilePointer takes the offset in two halves: 5 GiB, 0x140000000, is split into high 1 and
  // low 0x40000000. The call also writes the high half of the new position back into this
  // variable.
  LONG high = static_cast<LONG>(offset >> 32);
  // INVALID_SET_FILE_POINTER is also a possible low half of a good position, so only the last
  // error tells the two apart. It must be cleared first, or an older error would make such a seek
  // look failed.
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(disk, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return LastError();
  return Status();
}

void FindAndUnbindDriver(const std::string& description) {
  HDEVINFO set =
      SetupDiGetClassDevsExW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    WriteStdout(fmt::format("SetupDiGetClassDevsEx() failed, err={}\n", LastError().message()));
    return;
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, index, &device)) {
      std::string error = LastError().message();
      // Running out of devices is the normal end and stays silent. Other errors are printed, and
      // they end the loop too.
      if (Lower(error).find("no more") == std::string::npos) {
        WriteStdout(fmt::format("SetupDiEnumDeviceInfo() failed. err={}\n", error));
      }
      break;
    }
    DEVPROPTYPE type = 0;
    // Zeroed, and offered to the call one character short, so the text keeps a terminator whatever
    // the property contains.
    wchar_t value[LINE_LEN] = {};
    if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_DriverDesc, &type,
                                   reinterpret_cast<PBYTE>(value), sizeof value - sizeof(wchar_t),
                                   nullptr, 0)) {
      WriteStdout(
          fmt::format("SetupDiGetDeviceProperty() failed. err={}\n", LastError().message()));
      // One port without a readable driver description does not keep the later ones from being
      // examined.
      continue;
    }
    if (EqualsIgnoreCase(Narrow(value), description)) {
      UnbindDriverByDevice(set, &device, description);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
}

// Replaces the driver by installing the first compatible one whose description differs, ignoring
// case. When each candidate carries the given description, nothing is installed and the device
// keeps its driver.
void UnbindDriverByDevice(HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& description) {
  if (!SetupDiBuildDriverInfoList(set, device, SPDIT_COMPATDRIVER)) {
    WriteStdout(
        fmt::format("SetupDiBuildDriverInfoList() failed, err={}\n", LastError().message()));
    return;
  }
  for (DWORD index = 0;; ++index) {
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = kDriverInfoSize;
    if (!SetupDiEnumDriverInfoW(set, device, SPDIT_COMPATDRIVER, index, &driver)) break;
    if (EqualsIgnoreCase(Narrow(driver.Description), description)) continue;
    bool need_restart = false;
    Status status = DiInstallDevice(set, device, &driver, DIIDFLAG_SHOWSEARCHUI, &need_restart);
    if (!status.ok()) {
      WriteStdout(fmt::format("DiInstallDevice() failed. errmsg={}\n", status.message()));
    }
    // Only one candidate is tried, even if its installation fails. Leaving by break and not by
    // return makes sure that the driver list built above is released.
    break;
  }
  SetupDiDestroyDriverInfoList(set, device, SPDIT_COMPATDRIVER);
}

Status DiInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_V2_W* driver,
                       DWORD flags, bool* need_restart) {
  BOOL restart = FALSE;
  // The leading colons select the Windows function of the same name instead of this wrapper.
  BOOL installed = ::DiInstallDevice(nullptr, set, device, driver, flags, &restart);
  *need_restart = restart != FALSE;
  return installed ? Status() : LastError();
}

}  // namespace tolvactl::windowslib
