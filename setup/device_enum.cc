/*
 * Walks a SetupAPI device set, fills one property record per device and hands it to a callback.
 * The functions that return a list go through Collect, which empties the list, packs the wanted
 * text and mode into a DeviceMatchContext and runs the walk with CollectMatchingDevice. That
 * callback appends the records that Matches accepts. The returned count covers the devices
 * visited, not the matches, so a caller looks at the list to learn whether anything was found.
 */
#include "setup/device_enum.h"

#include <devpkey.h>
#include <setupapi.h>
#include <winioctl.h>

#include <vector>

#include "setup/console_print.h"
#include "setup/property_format.h"
#include "setup/setupapi_sizes.h"

namespace {

constexpr DWORD kInterfaceDetailFixedSize = 8;

// On failure the field keeps its old value. That includes a property larger than
// kPropertyBufferSize, since the call is not repeated with a bigger buffer.
bool ReadProperty(HDEVINFO set, SP_DEVINFO_DATA* device, const DEVPROPKEY& key,
                  std::wstring& field) {
  std::vector<BYTE> buffer(kPropertyBufferSize, 0);
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, device, &key, &type, buffer.data(), kPropertyBufferSize,
                                 nullptr, 0)) {
    return false;
  }
  FormatPropertyValue(buffer.data(), type, field);
  return true;
}

bool ReadDevicePath(HDEVINFO set, SP_DEVINFO_DATA* device, std::wstring& path) {
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  if (!SetupDiEnumDeviceInterfaces(set, device, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface))
    return false;
  DWORD needed = 0;
  // This first call has no buffer and is expected to fail; it serves to learn the size needed.
  SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
  if (needed == 0) return false;
  std::vector<BYTE> buffer(needed, 0);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  // cbSize is the size of the structure's fixed part, not of the buffer. SetupAPI rejects the call
  // otherwise.
  detail->cbSize = kInterfaceDetailFixedSize;
  BOOL ok = SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, nullptr);
  SetupDiDeleteDeviceInterfaceData(set, &iface);
  if (!ok) return false;
  path = detail->DevicePath;
  return true;
}

// Needs info.DriverInfPath filled in beforehand, because the InfFullPath choice below compares
// against it.
void ReadCompatibleDrivers(HDEVINFO set, SP_DEVINFO_DATA* device, _DEVICE_PROPERTY_INFO& info) {
  if (!SetupDiBuildDriverInfoList(set, device, SPDIT_COMPATDRIVER)) return;
  for (DWORD index = 0;; ++index) {
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = kDrvInfoSize;
    if (!SetupDiEnumDriverInfoW(set, device, SPDIT_COMPATDRIVER, index, &driver)) break;
    std::vector<BYTE> buffer(kPropertyBufferSize, 0);
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = kDrvDetailSize;
    // The detail structure ends in a variable-length ID list, hence a buffer larger than the
    // structure. A driver whose details can't be read is skipped and the walk goes on.
    if (!SetupDiGetDriverInfoDetailW(set, device, &driver, detail, kPropertyBufferSize, nullptr))
      continue;
    std::wstring inf = detail->InfFileName;
    if (!inf.empty()) info.InfNames.push_back(inf);
    // The listed name is searched for the installed one: a path ending in oem7.inf contains
    // oem7.inf. If several drivers match, the last one stays.
    if (ContainsIgnoreCase(inf, info.DriverInfPath)) info.InfFullPath = inf;
  }
  SetupDiDestroyDriverInfoList(set, device, SPDIT_COMPATDRIVER);
}

// Hardware IDs and friendly names are compared as a whole, the description by substring. A mode
// not listed here matches nothing.
bool Matches(const DeviceMatchContext& match, const _DEVICE_PROPERTY_INFO& info) {
  switch (match.Mode) {
    case kMatchAll:
      return true;
    case kMatchHardwareIds:
      return IsEqualIgnoreCase(match.Value, info.HardwareIds);
    case kMatchFriendlyName:
      return IsEqualIgnoreCase(info.FriendlyName, match.Value);
    case kMatchDeviceDesc:
      return ContainsIgnoreCase(info.DeviceDesc, match.Value);
    default:
      return false;
  }
}

UINT64 Collect(std::list<_DEVICE_PROPERTY_INFO>& devices, const GUID* class_guid,
               std::wstring enumerator, const std::wstring& value, INT32 mode, bool present_only) {
  devices.clear();
  // The context lives on this stack frame, which is enough because the callback runs before
  // EnumerateDevices returns.
  DeviceMatchContext match{value, mode, &devices};
  return EnumerateDevices(CollectMatchingDevice, &match, class_guid, std::move(enumerator),
                          present_only);
}

}  // namespace

UINT64 EnumerateDevices(DeviceEnumCallback callback, void* context, const GUID* class_guid,
                        std::wstring enumerator, bool present_only) {
  // All bits set marks a missing callback, which keeps it apart from 0, the result for an empty
  // set or one that could not be opened.
  if (!callback) return ~UINT64{0};
  HDEVINFO set;
  // With a class GUID the enumerator argument is ignored; it narrows the set only in the other
  // branch.
  if (class_guid) {
    set = SetupDiGetClassDevsW(class_guid, nullptr, nullptr,
                               DIGCF_DEVICEINTERFACE | (present_only ? DIGCF_PRESENT : 0));
  } else {
    set = SetupDiGetClassDevsW(nullptr, enumerator.empty() ? nullptr : enumerator.c_str(), nullptr,
                               DIGCF_ALLCLASSES | (present_only ? DIGCF_PRESENT : 0));
  }
  if (!set || set == INVALID_HANDLE_VALUE) {
    PrintW(L"SetupDiGetClassDevs() failed, LastError=%d\n", static_cast<int>(GetLastError()));
    return 0;
  }
  bool storage_port = class_guid && IsEqualGUID(*class_guid, GUID_DEVINTERFACE_STORAGEPORT);
  UINT64 count = 0;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
    _DEVICE_PROPERTY_INFO info;
    // For storage ports a device without a readable interface path is left out: no callback, no
    // count. For other classes DevicePath is not filled in.
    if (storage_port && !ReadDevicePath(set, &device, info.DevicePath)) continue;
    ReadProperty(set, &device, DEVPKEY_Device_HardwareIds, info.HardwareIds);
    // Has to come before ReadCompatibleDrivers, which uses this path.
    ReadProperty(set, &device, DEVPKEY_Device_DriverInfPath, info.DriverInfPath);
    ReadCompatibleDrivers(set, &device, info);
    ReadProperty(set, &device, DEVPKEY_Device_InstanceId, info.InstanceId);
    ReadProperty(set, &device, DEVPKEY_Device_DriverVersion, info.DriverVersion);
    ReadProperty(set, &device, DEVPKEY_Device_DeviceDesc, info.DeviceDesc);
    ReadProperty(set, &device, DEVPKEY_NAME, info.FriendlyName);
    BYTE present[64] = {};
    DEVPROPTYPE type = 0;
    if (SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_IsPresent, &type, present,
                                  sizeof present, nullptr, 0)) {
      // A device property boolean is one byte, with true stored as -1, hence the test against zero
      // and not against 1.
      info.IsPresent = present[0] != 0;
    }
    // The record is local to this pass of the loop, so a callback that wants to keep it has to
    // copy it, as CollectMatchingDevice does.
    callback(context, info);
    ++count;
  }
  SetupDiDestroyDeviceInfoList(set);
  return count;
}

void CollectMatchingDevice(void* context, _DEVICE_PROPERTY_INFO& info) {
  auto* match = static_cast<DeviceMatchContext*>(context);
  if (Matches(*match, info)) match->Devices->push_back(info);
}

UINT64 EnumerateDevices(std::list<_DEVICE_PROPERTY_INFO>& devices, const GUID* class_guid,
                        std::wstring enumerator, bool present_only) {
  return Collect(devices, class_guid, std::move(enumerator), L"", kMatchAll, present_only);
}

UINT64 EnumerateDevicesByHwid(std::list<_DEVICE_PROPERTY_INFO>& devices, const GUID* class_guid,
                              std::wstring enumerator, const std::wstring& hwid,
                              bool present_only) {
  return Collect(devices, class_guid, std::move(enumerator), hwid, kMatchHardwareIds, present_only);
}

UINT64 EnumerateDevicesByDeviceName(std::list<_DEVICE_PROPERTY_INFO>& devices,
                                    const GUID* class_guid, std::wstring enumerator,
                                    const std::wstring& name, bool present_only) {
  return Collect(devices, class_guid, std::move(enumerator), name, kMatchFriendlyName,
                 present_only);
}

// Accepts a part of the description, so a short text can return several different devices.
UINT64 EnumerateDevicesByDeviceDesc(std::list<_DEVICE_PROPERTY_INFO>& devices,
                                    const GUID* class_guid, std::wstring enumerator,
                                    const std::wstring& desc, bool present_only) {
  return Collect(devices, class_guid, std::move(enumerator), desc, kMatchDeviceDesc, present_only);
}
