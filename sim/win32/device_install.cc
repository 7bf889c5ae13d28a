// Device creation, driver packages and driver installation by hardware id.

#include <newdev.h>
#include <setupapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "sim/machine/machine.h"
#include "sim/win32/device_info_set.h"
#include "sim/win32/device_properties.h"
#include "sim/win32/driver_package.h"
#include "sim/win32/error_map.h"
#include "sim/win32/text.h"

using nlohmann::json;
using sim::win32::DevInfoSet;
using sim::win32::Fail;

namespace {

using sim::win32::kInfFolder;

// The published name of an INF path of the store folder ("oem3.inf").
std::string PublishedName(const std::string& inf_path) {
  // Both kinds of slash count as separators, and a bare file name comes back whole.
  size_t slash = inf_path.find_last_of("\\/");
  return slash == std::string::npos ? inf_path : inf_path.substr(slash + 1);
}

// Its callers run this before anything can fail, so the flag is filled in even when they return an
// error, and it shows the state before their own work.
void ReportRestart(PBOOL need_reboot) {
  if (need_reboot) *need_reboot = sim::win32::RestartNeeded() ? TRUE : FALSE;
}

bool HasHardwareId(const sim::Device& d, const std::string& id) {
  // A device without the property, or with one that is not a list, matches no id.
  auto it = d.properties.find("HardwareIds");
  if (it == d.properties.end() || !it->is_array()) return false;
  for (const auto& h : *it) {
    if (sim::EqualsIgnoreCase(h.get<std::string>(), id)) return true;
  }
  return false;
}

}  // namespace

BOOL SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                         PDWORD RequiredSize) {
  unsigned long error = 0;
  auto package = sim::win32::ReadInfPackage(sim::win32::Narrow(InfName), &error);
  if (!package) return Fail(error);
  if (!ClassGuid) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring name = sim::win32::Widen(package->value("class", ""));
  // The size is stored before the buffer is checked, so a caller can pass a null ClassName to
  // learn it: "Net" asks for 4. ClassGuid is written only when the name fits.
  if (RequiredSize) *RequiredSize = static_cast<DWORD>(name.size() + 1);
  if (!ClassName || ClassNameSize < name.size() + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(ClassName, name.c_str(), name.size() + 1);
  *ClassGuid = sim::win32::GuidFromText(package->value("class_guid", ""));
  return TRUE;
}

// Adds the device to the set only. The machine learns of it when SetupDiCallClassInstaller is
// called with DIF_REGISTERDEVICE.
BOOL SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID* ClassGuid,
                              PCWSTR DeviceDescription, HWND, DWORD CreationFlags,
                              PSP_DEVINFO_DATA DeviceInfoData) {
  DevInfoSet* set = sim::win32::SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!DeviceName || !*DeviceName || !ClassGuid) return Fail(ERROR_INVALID_PARAMETER);
  if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  std::string name = sim::win32::Narrow(DeviceName);
  std::string id;
  if (CreationFlags & DICD_GENERATE_ID) {
    // The empty id forces the first pass; after that the number grows until the machine has no
    // such device. If ROOT\X\0000 exists, X gets ROOT\X\0001.
    for (int n = 0; id.empty() || sim::Machine::Current().FindDevice(id); ++n) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%04d", n);
      id = "ROOT\\" + name + "\\" + suffix;
      // Upper-casing happens inside the loop so that the lookup sees the id in its final form.
      for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  } else {
    // Without DICD_GENERATE_ID the name is the complete instance id and is kept as given.
    id = name;
    if (sim::Machine::Current().FindDevice(id)) return Fail(ERROR_DEVINST_ALREADY_EXISTS);
  }
  sim::Device d;
  d.instance_id = id;
  d.class_guid = sim::win32::GuidText(*ClassGuid);
  d.kind = "root";
  if (DeviceDescription) d.properties["DeviceDesc"] = sim::win32::Narrow(DeviceDescription);
  set->elements.push_back(d);
  if (DeviceInfoData) {
    DeviceInfoData->ClassGuid = *ClassGuid;
    DeviceInfoData->DevInst = sim::win32::DevInstOf(id);
    // After the push the size is the new element's index plus 1, the form ElementOf expects.
    DeviceInfoData->Reserved = set->elements.size();
  }
  return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, const BYTE* PropertyBuffer,
                                       DWORD PropertyBufferSize) {
  DevInfoSet* set = sim::win32::SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  size_t element = sim::win32::ElementOf(*set, DeviceInfoData);
  if (element == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
  if (Property != SPDRP_HARDWAREID) return Fail(ERROR_INVALID_REG_PROPERTY);
  if (!PropertyBuffer || PropertyBufferSize % sizeof(WCHAR)) return Fail(ERROR_INVALID_DATA);
  std::wstring all(reinterpret_cast<const WCHAR*>(PropertyBuffer),
                   PropertyBufferSize / sizeof(WCHAR));
  json ids = json::array();
  // The buffer is a list of zero-terminated strings closed by an empty one. For A, 0, B, 0, 0 the
  // positions are 0 and 2, and the zero at 4 ends the loop. A last string without its zero runs to
  // the end of the buffer.
  for (size_t pos = 0; pos < all.size() && all[pos] != L'\0';) {
    size_t end = all.find(L'\0', pos);
    if (end == std::wstring::npos) end = all.size();
    ids.push_back(sim::win32::Narrow(all.substr(pos, end - pos).c_str()));
    pos = end + 1;
  }
  sim::Device& d = set->elements[element];
  d.properties["HardwareIds"] = ids;
  // The set holds its own copy of the device. One already on the machine is updated there too; a
  // new one takes its ids along when it is registered.
  if (sim::Machine::Current().FindDevice(d.instance_id))
    sim::Machine::Current().SetProperty(d.instance_id, "HardwareIds", ids);
  return TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                               PSP_DEVINFO_DATA DeviceInfoData) {
  DevInfoSet* set = sim::win32::SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  size_t element = sim::win32::ElementOf(*set, DeviceInfoData);
  if (element == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
  const sim::Device& d = set->elements[element];
  sim::Machine& machine = sim::Machine::Current();
  // The instance id is passed along so that a fault can be aimed at one device.
  if (auto fault = machine.TakeFault("SetupDiCallClassInstaller", {d.instance_id}))
    return Fail(fault->error);
  if (InstallFunction == DIF_REGISTERDEVICE) {
    // Checked again here because the id may have been registered since the element was created,
    // for example through another set.
    if (machine.FindDevice(d.instance_id)) return Fail(ERROR_DEVINST_ALREADY_EXISTS);
    machine.AddDevice(d);
    sim::win32::Journal("DIF_REGISTERDEVICE", d.instance_id);
    return TRUE;
  }
  if (InstallFunction == DIF_REMOVE) return SetupDiRemoveDevice(DeviceInfoSet, DeviceInfoData);
  // Other install functions are not carried out here; this error tells the caller that the default
  // handling is left to do.
  return Fail(ERROR_DI_DO_DEFAULT);
}

BOOL SetupCopyOEMInfW(PCWSTR SourceInfFileName, PCWSTR, DWORD, DWORD, PWSTR DestinationInfFileName,
                      DWORD DestinationInfFileNameSize, PDWORD RequiredSize,
                      PWSTR* DestinationInfFileNameComponent) {
  std::string source = sim::win32::Narrow(SourceInfFileName);
  if (auto fault = sim::Machine::Current().TakeFault("SetupCopyOEMInfW", {source}))
    return Fail(fault->error);
  unsigned long error = 0;
  auto package = sim::win32::ReadInfPackage(source, &error);
  if (!package) return Fail(error);
  // The package is published before the caller's buffer is looked at, so ERROR_INSUFFICIENT_BUFFER
  // does not mean that the store is unchanged.
  std::wstring dest = sim::win32::Widen(kInfFolder + sim::win32::PublishPackage(*package));
  if (RequiredSize) *RequiredSize = static_cast<DWORD>(dest.size() + 1);
  sim::win32::Journal("SetupCopyOEMInfW", source);
  if (DestinationInfFileName) {
    if (DestinationInfFileNameSize < dest.size() + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::wmemcpy(DestinationInfFileName, dest.c_str(), dest.size() + 1);
    // The component points into the caller's own buffer, just past the folder, so it lives as long
    // as that buffer and is not freed separately.
    if (DestinationInfFileNameComponent)
      *DestinationInfFileNameComponent = DestinationInfFileName + std::strlen(kInfFolder);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DiUninstallDriverW(HWND, PCWSTR InfPath, DWORD, PBOOL NeedReboot) {
  ReportRestart(NeedReboot);
  std::string path = sim::win32::Narrow(InfPath);
  // Written before the fault and the path checks, so failed attempts are in the journal too.
  // SetupCopyOEMInfW and UpdateDriverForPlugAndPlayDevicesW write theirs only once the work is
  // done.
  sim::win32::Journal("DiUninstallDriverW", path);
  if (auto fault = sim::Machine::Current().TakeFault("DiUninstallDriverW", {path}))
    return Fail(fault->error);
  // Only packages published into the store folder can be uninstalled.
  std::string folder = kInfFolder;
  // The length test demands a name after the folder; the folder alone is refused. Case does not
  // matter in the comparison.
  if (path.size() <= folder.size() || !sim::EqualsIgnoreCase(path.substr(0, folder.size()), folder))
    return Fail(ERROR_INVALID_PARAMETER);
  unsigned long error = 0;
  if (!sim::win32::RemovePackage(PublishedName(path), &error)) return Fail(error);
  return TRUE;
}

BOOL UpdateDriverForPlugAndPlayDevicesW(HWND, PCWSTR HardwareId, PCWSTR FullInfPath, DWORD,
                                        PBOOL bRebootRequired) {
  ReportRestart(bRebootRequired);
  std::string hwid = sim::win32::Narrow(HardwareId);
  std::string inf = sim::win32::Narrow(FullInfPath);
  sim::Machine& machine = sim::Machine::Current();
  if (auto fault = machine.TakeFault("UpdateDriverForPlugAndPlayDevicesW", {hwid, inf}))
    return Fail(fault->error);
  unsigned long error = 0;
  auto package = sim::win32::ReadInfPackage(inf, &error);
  if (!package) return Fail(error);
  // Points into the package's json, so the package must stay alive and unchanged until the binding
  // has been built from it.
  const json* driver = nullptr;
  for (const auto& d : (*package)["drivers"]) {
    for (const auto& id : d.value("hardware_ids", json::array())) {
      // Testing `driver` first keeps the earliest match when several drivers list the same id.
      if (!driver && sim::EqualsIgnoreCase(id.get<std::string>(), hwid)) driver = &d;
    }
  }
  // Returning before PublishPackage leaves the store untouched when the package has no driver for
  // this id.
  if (!driver) return Fail(ERROR_NO_SUCH_DEVINST);
  // The binding needs the published name, so publishing comes before the search for devices. The
  // package therefore stays published even if no device turns up.
  std::string published = sim::win32::PublishPackage(*package);
  sim::DriverBinding binding{driver->value("description", ""), published,
                             driver->value("service", ""), package->value("version", ""),
                             package->value("provider", "")};
  bool any = false;
  for (const sim::Device& d : machine.Devices()) {
    // Devices that are not present are passed over, and every present one with the id is bound,
    // not just the first.
    if (!d.present || !HasHardwareId(d, hwid)) continue;
    machine.Bind(d.instance_id, binding);
    any = true;
  }
  if (!any) return Fail(ERROR_NO_SUCH_DEVINST);
  sim::win32::Journal("UpdateDriverForPlugAndPlayDevicesW", hwid);
  return TRUE;
}
