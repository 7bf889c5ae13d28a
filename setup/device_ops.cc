/*
 * Removes and creates devices, binds drivers to them and adds or uninstalls driver packages
 * through SetupAPI and newdev. The public removal functions only choose a property key:
 * RemoveMatching does the removal and collects INF paths, and RemoveAndUninstall then uninstalls
 * the packages behind those paths. Lookups and uninstalls by name or description share
 * WalkClassDrivers and pass it a visitor that decides driver by driver. Each device information
 * set is created and destroyed within one function, so handles are not handed back to callers.
 */
#include "setup/device_ops.h"

#include <combaseapi.h>
#include <devpkey.h>
#include <newdev.h>
#include <setupapi.h>
#include <shlobj.h>

#include <cstring>
#include <functional>
#include <vector>

#include "setup/console_print.h"
#include "setup/property_format.h"
#include "setup/setupapi_sizes.h"

namespace {

// Counts characters and includes the two closing zeros, so the longest id is 254 characters: 254 +
// 2 = 256 passes, 255 + 2 = 257 is refused.
constexpr size_t kHardwareIdBufferChars = 256;

// SetupAPI reports a failed creation as INVALID_HANDLE_VALUE and not as null, so a plain null test
// would miss it.
bool ValidSet(HDEVINFO set) {
  return set && set != INVALID_HANDLE_VALUE;
}

// Returns the property as text, formatted by the type that the call reports. A property that is
// missing or too large for the buffer makes the call fail and gives empty text, so callers cannot
// tell these cases from an empty value.
std::wstring PropertyText(HDEVINFO set, SP_DEVINFO_DATA* device, const DEVPROPKEY& key) {
  std::vector<BYTE> buffer(kPropertyBufferSize, 0);
  DEVPROPTYPE type = 0;
  std::wstring text;
  if (SetupDiGetDevicePropertyW(set, device, &key, &type, buffer.data(), kPropertyBufferSize,
                                nullptr, 0)) {
    FormatPropertyValue(buffer.data(), type, text);
  }
  return text;
}

// ROOT\TOLVAMARK\CONTROLLER gives ROOT. An id without a backslash gives an empty string, which
// RemoveMatching turns into a null enumerator, meaning all of them.
std::wstring GetEnumeratorFromId(const std::wstring& id) {
  size_t slash = id.find(L'\\');
  return slash == std::wstring::npos ? std::wstring() : id.substr(0, slash);
}

// The removal shared by the hardware-id and instance-id forms. Every matching
// device is removed; the result is non-zero only when there was one and none
// of the removals failed, so that a caller never takes a partial removal for
// a whole one.
INT32 RemoveMatching(std::list<std::wstring>& inf_paths, const std::wstring& id,
                     const DEVPROPKEY& key) {
  std::wstring enumerator = GetEnumeratorFromId(id);
  // DIGCF_PRESENT is left out, so devices that are not plugged in at the moment are found and
  // removed too.
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, enumerator.empty() ? nullptr : enumerator.c_str(),
                                      nullptr, DIGCF_ALLCLASSES);
  if (!ValidSet(set)) return 0;
  std::wstring inf_dir;
  GetSystemInfDir(inf_dir);
  bool matched = false;
  bool all_removed = true;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
    if (!IsEqualIgnoreCase(PropertyText(set, &device, key), id)) continue;
    matched = true;
    // Read before the removal, because the device's stored properties go away with it.
    std::wstring inf = PropertyText(set, &device, DEVPKEY_Device_DriverInfPath);
    if (!SetupDiRemoveDevice(set, &device)) {
      // The INF path is not collected here: a device that stays still needs its package.
      all_removed = false;
      continue;
    }
    // The property holds a bare file name such as oem7.inf, and inf_dir already ends in a
    // backslash. Devices sharing a package add the same path again.
    if (!inf.empty()) inf_paths.push_back(inf_dir + inf);
  }
  SetupDiDestroyDeviceInfoList(set);
  return matched && all_removed ? 1 : 0;
}

// The forms without the list: the package of every device that was removed
// is uninstalled, also when another matching device could not be removed, so
// that no removed device leaves its package behind.
INT32 RemoveAndUninstall(INT32& restart, const std::wstring& id, const DEVPROPKEY& key) {
  std::list<std::wstring> inf_paths;
  INT32 result = RemoveMatching(inf_paths, id, key);
  for (const std::wstring& path : inf_paths) {
    // UninstallDriverByName clears the indicator it is given, so passing `restart` itself would
    // lose what earlier packages or the caller had put there.
    INT32 local = 0;
    // The full path serves as the name and matches as a piece of the driver's INF file name. The
    // outcome does not change the result, which speaks only for the removal.
    UninstallDriverByName(local, path);
    restart |= local;
  }
  return result;
}

// Owns copies of both strings, since the detail buffer they are read from lasts for one round of
// the walk.
struct ClassDriver {
  std::wstring inf;
  std::wstring description;
};

// Walks the class drivers of the system; `visit` returns false to end the
// walk. False when no device information list could be created.
bool WalkClassDrivers(const std::function<bool(const ClassDriver&)>& visit) {
  // With no class and no device given, the class driver list built on this set spans all classes.
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (!ValidSet(set)) return false;
  SetupDiBuildDriverInfoList(set, nullptr, SPDIT_CLASSDRIVER);
  for (DWORD index = 0;; ++index) {
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = kDrvInfoSize;
    if (!SetupDiEnumDriverInfoW(set, nullptr, SPDIT_CLASSDRIVER, index, &driver)) break;
    std::vector<BYTE> buffer(kPropertyBufferSize, 0);
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buffer.data());
    // This is the size of the fixed structure, which SetupAPI checks. The size of the whole buffer
    // goes separately into the call below, since the hardware ids follow the structure and vary in
    // length.
    detail->cbSize = kDrvDetailSize;
    if (!SetupDiGetDriverInfoDetailW(set, nullptr, &driver, detail, kPropertyBufferSize, nullptr))
      continue;
    if (!visit({detail->InfFileName, detail->DrvDescription})) break;
  }
  SetupDiDestroyDriverInfoList(set, nullptr, SPDIT_CLASSDRIVER);
  SetupDiDestroyDeviceInfoList(set);
  // True says that the walk took place, not that any driver was visited or accepted.
  return true;
}

// Assigns this call's own answer to `restart`; a caller that wants to accumulate has to OR it in
// itself.
BOOL UninstallInto(INT32& restart, const std::wstring& inf) {
  BOOL reboot = FALSE;
  BOOL ok = DiUninstallDriverW(nullptr, inf.c_str(), 0, &reboot);
  restart = reboot;
  return ok;
}

}  // namespace

// Nothing is uninstalled here, so `restart` is not touched; the collected paths let the caller
// uninstall the packages later.
INT32 RemoveDeviceByHwid(INT32&, std::list<std::wstring>& inf_paths, const std::wstring& hwid) {
  return RemoveMatching(inf_paths, hwid, DEVPKEY_Device_HardwareIds);
}

INT32 RemoveDeviceByHwid(INT32& restart, const std::wstring& hwid) {
  return RemoveAndUninstall(restart, hwid, DEVPKEY_Device_HardwareIds);
}

// An instance id begins with its enumerator, so the prefix taken from it narrows the search to the
// right branch.
INT32 RemoveDeviceByInstanceId(INT32&, std::list<std::wstring>& inf_paths,
                               const std::wstring& instance_id) {
  return RemoveMatching(inf_paths, instance_id, DEVPKEY_Device_InstanceId);
}

INT32 RemoveDeviceByInstanceId(INT32& restart, const std::wstring& instance_id) {
  return RemoveAndUninstall(restart, instance_id, DEVPKEY_Device_InstanceId);
}

// Goes from the interface path to its device, then to that device's compatible drivers. `restart`
// is written only when an installation is attempted; an unknown path or description returns 0 and
// leaves it alone.
INT32 BindDriver(INT32& restart, const std::wstring& device_path, const std::wstring& description) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (!ValidSet(set)) return 0;
  INT32 result = 0;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  bool opened = SetupDiOpenDeviceInterfaceW(set, device_path.c_str(), 0, &iface);
  // No detail buffer is passed, so ERROR_INSUFFICIENT_BUFFER is the expected outcome and still
  // fills `device`, the only output needed.
  bool have_device =
      opened && (SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, nullptr, &device) ||
                 GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  // Comes after GetLastError has been read, as this call may change the error.
  if (opened) SetupDiDeleteDeviceInterfaceData(set, &iface);
  if (have_device && SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER)) {
    for (DWORD index = 0;; ++index) {
      SP_DRVINFO_DATA_V2_W driver{};
      driver.cbSize = kDrvInfoSize;
      if (!SetupDiEnumDriverInfoW(set, &device, SPDIT_COMPATDRIVER, index, &driver)) break;
      if (!IsEqualIgnoreCase(driver.Description, description)) continue;
      BOOL reboot = FALSE;
      // Naming the driver installs exactly that one; with null, Windows would choose the best
      // match itself.
      result = DiInstallDevice(nullptr, set, &device, &driver, 0, &reboot) ? 1 : 0;
      restart = reboot;
      break;
    }
    SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER);
  }
  SetupDiDestroyDeviceInfoList(set);
  return result;
}

INT32 UninstallDriverByName(INT32& restart, const std::wstring& name) {
  restart = 0;
  bool walked = WalkClassDrivers([&](const ClassDriver& d) {
    // Every file name contains the empty string, so without the first test an empty name would
    // uninstall every class driver.
    if (!name.empty() && ContainsIgnoreCase(d.inf, name)) UninstallInto(restart, d.inf);
    return true;
  });
  return walked ? 1 : 0;
}

INT32 UninstallDriver(INT32& restart, const std::wstring& inf_path) {
  return UninstallInto(restart, inf_path);
}

INT32 UninstallDriverByDescs(INT32& restart, const std::set<std::wstring>& descs, INT32) {
  restart = 0;
  bool walked = WalkClassDrivers([&](const ClassDriver& d) {
    // The set orders its strings by case, but the comparison ignores case. Two entries that differ
    // only in case both match, and the same INF is then uninstalled twice.
    for (const std::wstring& desc : descs) {
      if (IsEqualIgnoreCase(d.description, desc)) UninstallInto(restart, d.inf);
    }
    return true;
  });
  return walked ? 1 : 0;
}

INT32 QueryInfFullPath(std::wstring& full_path, const std::wstring& name) {
  // An empty name would be found at position 0 of the first driver and return an unrelated INF.
  if (name.empty()) return 0;
  INT32 found = 0;
  WalkClassDrivers([&](const ClassDriver& d) {
    if (d.inf.find(name) == std::wstring::npos) return true;
    full_path = d.inf;
    found = 1;
    // Ends the walk at the first hit; without a hit `full_path` keeps its old value.
    return false;
  });
  return found;
}

INT32 AddDriverPackage(std::wstring& published, const std::wstring& source_inf) {
  WCHAR dest[256] = {};
  DWORD required = 0;
  PWSTR component = nullptr;
  BOOL ok = SetupCopyOEMInfW(source_inf.c_str(), nullptr, SPOST_PATH, 0, dest, 256, &required,
                             &component);
  if (!ok) {
    PrintW(L"SetupCopyOEMInf() failed. LastError=%d\n", static_cast<int>(GetLastError()));
    return 0;
  }
  // `component` points at the file name inside `dest`, so callers get oem8.inf without the folder.
  // The text is copied before `dest` goes out of scope.
  published = component ? component : dest;
  return ok;
}

// The order matters: the class comes from the INF, the device element is created in that class,
// and the hardware id is set before registration because the driver update finds devices by that
// id. `restart` is written only once the update has been tried.
INT32 CreateDeviceByHwid(INT32& restart, const std::wstring& hwid, const std::wstring& inf_path) {
  // The id and the two zeros that end its one-element list must fit the
  // property buffer.
  if (hwid.size() + 2 > kHardwareIdBufferChars) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  GUID class_guid{};
  WCHAR class_name[64] = {};
  if (!SetupDiGetINFClassW(inf_path.c_str(), &class_guid, class_name, 64, nullptr)) {
    PrintW(L"SetupDiGetINFClass() failed. LastError=%d", static_cast<int>(GetLastError()));
    return 0;
  }
  HDEVINFO set = SetupDiCreateDeviceInfoList(&class_guid, nullptr);
  if (!ValidSet(set)) {
    PrintW(L"SetupDiCreateDeviceInfoList() failed. LastError=%d", static_cast<int>(GetLastError()));
    return 0;
  }
  INT32 result = 0;
  // Separates failures that leave nothing in the system from those after registration, which must
  // be undone.
  bool registered = false;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  WCHAR ids[kHardwareIdBufferChars] = {};
  std::wmemcpy(ids, hwid.c_str(), hwid.size());
  // The length is in bytes and covers both closing zeros, which the zeroed array supplies: a
  // 10-character id gives (10 + 2) * 2 = 24.
  const DWORD ids_bytes = static_cast<DWORD>((hwid.size() + 2) * sizeof(WCHAR));
  // DICD_GENERATE_ID makes the class name the middle part of a new root id, such as
  // ROOT\SYSTEM\0000 for the class System.
  if (!SetupDiCreateDeviceInfoW(set, class_name, &class_guid, nullptr, nullptr, DICD_GENERATE_ID,
                                &device)) {
    PrintW(L"SetupDiCreateDeviceInfo() failed. LastError=%d", static_cast<int>(GetLastError()));
  } else if (!SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(ids), ids_bytes)) {
    PrintW(L"SetupDiSetDeviceRegistryProperty() failed. LastError=%d",
           static_cast<int>(GetLastError()));
  } else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
    PrintW(L"SetupDiCallClassInstaller() failed. LastError=%d", static_cast<int>(GetLastError()));
  } else {
    registered = true;
    BOOL reboot = FALSE;
    // Works by hardware id, so other present devices with the same id are updated as well. The
    // force flag installs the INF's driver even over a better match.
    result = UpdateDriverForPlugAndPlayDevicesW(nullptr, hwid.c_str(), inf_path.c_str(),
                                                INSTALLFLAG_FORCE, &reboot);
    restart = reboot;
    if (!result) {
      PrintW(L"UpdateDriverForPlugAndPlayDevices() failed. LastError=%d",
             static_cast<int>(GetLastError()));
    }
  }
  // A device registered without a driver would be left behind as an unknown
  // device; take it away again, keeping the failure's error.
  if (registered && !result) {
    DWORD error = GetLastError();
    SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
    SetLastError(error);
  }
  SetupDiDestroyDeviceInfoList(set);
  return result;
}

void GetSystemInfDir(std::wstring& dir) {
  // Cleared first, so a failed lookup gives an empty string and not the caller's old text.
  dir.clear();
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Windows, 0, nullptr, &folder))) {
    dir = std::wstring(folder) + L"\\INF\\";
    CoTaskMemFree(folder);
  }
}
