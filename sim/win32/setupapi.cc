// SetupAPI device information sets over the machine's device tree.

#include <setupapi.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <set>

#include "sim/machine/machine.h"
#include "sim/win32/device_info_set.h"
#include "sim/win32/device_properties.h"
#include "sim/win32/driver_package.h"
#include "sim/win32/error_map.h"
#include "sim/win32/text.h"

using sim::Device;
using sim::win32::DevInfoSet;
using sim::win32::ElementOf;
using sim::win32::Fail;
using sim::win32::InterfaceRef;
using sim::win32::NewSet;
using sim::win32::SetOf;

namespace {

// An empty filter accepts every device. Otherwise the filter must equal, ignoring case, either the
// whole instance id or the part before its first backslash: "SCSI" accepts
// "SCSI\DISK&VEN_NVME&PROD_X\5&1&0&000000", while "SCSI\DISK" does not. An id without a backslash
// is compared whole, because substr then runs to the end.
bool EnumeratorMatches(const Device& d, const std::string& enumerator) {
  if (enumerator.empty()) return true;
  if (sim::EqualsIgnoreCase(d.instance_id, enumerator)) return true;
  return sim::EqualsIgnoreCase(d.instance_id.substr(0, d.instance_id.find('\\')), enumerator);
}

// Writes everything but cbSize, which callers must have checked already. Reserved ties the
// caller's struct to its element as index plus one, so element 0 is stored as 1 and a zeroed
// struct names no element.
void FillDevInfo(const DevInfoSet& set, size_t element, PSP_DEVINFO_DATA data) {
  const Device& d = set.elements[element];
  data->ClassGuid = sim::win32::GuidFromText(d.class_guid);
  data->DevInst = sim::win32::DevInstOf(d.instance_id);
  data->Reserved = element + 1;
}

// Returns the index of the element with this instance id, ignoring case, and appends a copy only
// when there is none. An element already held keeps its older copy of the device. Indexes stay
// good because elements are only appended here, but push_back may move the vector's storage, so
// callers must take references to elements after this call.
size_t AddElement(DevInfoSet& set, const Device& device) {
  for (size_t i = 0; i < set.elements.size(); ++i) {
    if (sim::EqualsIgnoreCase(set.elements[i].instance_id, device.instance_id)) return i;
  }
  set.elements.push_back(device);
  return set.elements.size() - 1;
}

// Records the pair of indexes in set.refs and hands out its one-based position in Reserved, which
// RefOf turns back into the pair. Each call appends a new entry, even for an interface already
// handed out, so structs filled earlier go on resolving.
void FillInterface(DevInfoSet& set, size_t element, size_t interface,
                   PSP_DEVICE_INTERFACE_DATA data) {
  const Device& d = set.elements[element];
  const sim::DeviceInterface& i = d.interfaces[interface];
  set.refs.push_back({element, interface});
  data->InterfaceClassGuid = sim::win32::GuidFromText(i.class_guid);
  // An interface marked active still reports 0 here when its device is absent.
  data->Flags = (i.active && d.present) ? SPINT_ACTIVE : 0;
  data->Reserved = set.refs.size();
}

// Resolves a struct filled by FillInterface, or returns null when it is missing, has the wrong
// cbSize or holds a number out of range. The pointer goes into set.refs, so it must not be kept
// across a call that appends there.
const InterfaceRef* RefOf(const DevInfoSet& set, const SP_DEVICE_INTERFACE_DATA* data) {
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return nullptr;
  // A Reserved of 0 wraps round to the largest value and so fails the range check below, which
  // makes one comparison enough for both ends.
  size_t i = data->Reserved - 1;
  return i < set.refs.size() ? &set.refs[i] : nullptr;
}

}  // namespace

// Filters a snapshot of the machine's devices into a new set, keeping their order. ClassGuid means
// an interface class with DIGCF_DEVICEINTERFACE and a setup class without it; DIGCF_ALLCLASSES
// makes either test ignore it. When no device passes, the result is still a valid, empty set.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
  bool all = Flags & DIGCF_ALLCLASSES;
  if (!ClassGuid && !all) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string wanted = ClassGuid ? sim::win32::GuidText(*ClassGuid) : "";
  std::string enumerator = sim::win32::Narrow(Enumerator);
  auto set = std::make_unique<DevInfoSet>();
  // The set keeps the whole device list beside the chosen elements, because the property getters
  // hand both to DeviceProperty.
  set->tree = sim::Machine::Current().Devices();
  for (const Device& d : set->tree) {
    if ((Flags & DIGCF_PRESENT) && !d.present) continue;
    if (!EnumeratorMatches(d, enumerator)) continue;
    if (Flags & DIGCF_DEVICEINTERFACE) {
      bool has = false;
      // With DIGCF_ALLCLASSES any interface will do, but a device without interfaces is still left
      // out, since the loop never runs for it. GUIDs are compared as exact text, so the stored
      // class_guid must be in the form GuidText produces.
      for (const auto& i : d.interfaces) has = has || all || i.class_guid == wanted;
      if (!has) continue;
    } else if (!all && d.class_guid != wanted) {
      continue;
    }
    set->elements.push_back(d);
  }
  SetLastError(ERROR_SUCCESS);
  return NewSet(std::move(set));
}

// Accepts only the local machine, given as a null or empty name, and cannot extend an existing
// set: a non-null DeviceInfoSet is refused. What remains is the plain call.
HDEVINFO SetupDiGetClassDevsExW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                DWORD Flags, HDEVINFO DeviceInfoSet, PCWSTR MachineName,
                                PVOID Reserved) {
  bool local = MachineName == nullptr || MachineName[0] == L'\0';
  if (!local || DeviceInfoSet != nullptr || Reserved != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return SetupDiGetClassDevsW(ClassGuid, Enumerator, hwndParent, Flags);
}

// Starts with no elements; the two SetupDiOpen calls add them one at a time. The device list is
// captured here, while those calls look devices up in the current machine.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, HWND) {
  auto set = std::make_unique<DevInfoSet>();
  set->tree = sim::Machine::Current().Devices();
  return NewSet(std::move(set));
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  if (!sim::win32::DestroySet(DeviceInfoSet)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// Callers count MemberIndex up from 0 until ERROR_NO_MORE_ITEMS. The handle and the struct are
// checked before the index, so that error means the end of the set and not a bad argument.
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           PSP_DEVINFO_DATA DeviceInfoData) {
  DevInfoSet* set = SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  if (MemberIndex >= set->elements.size()) return Fail(ERROR_NO_MORE_ITEMS);
  FillDevInfo(*set, MemberIndex, DeviceInfoData);
  return TRUE;
}

// Adds a device by instance id, or finds the element already there, so opening the same id twice
// gives the same element. DeviceInfoData may be null, but a wrong cbSize is refused before
// AddElement and leaves the set unchanged.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND, DWORD,
                            PSP_DEVINFO_DATA DeviceInfoData) {
  DevInfoSet* set = SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  std::string id = sim::win32::Narrow(DeviceInstanceId);
  auto device = sim::Machine::Current().FindDevice(id);
  if (!device) return Fail(ERROR_NO_SUCH_DEVINST);
  size_t element = AddElement(*set, *device);
  if (DeviceInfoData) FillDevInfo(*set, element, DeviceInfoData);
  return TRUE;
}

// MemberIndex counts only interfaces of the wanted class, running on across elements: if three
// elements have one each, index 2 is the third element's. With DeviceInfoData the count covers
// that element alone. Inactive interfaces are counted too, so callers must look at SPINT_ACTIVE in
// Flags.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  DevInfoSet* set = SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!InterfaceClassGuid) return Fail(ERROR_INVALID_PARAMETER);
  if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  std::string wanted = sim::win32::GuidText(*InterfaceClassGuid);
  size_t first = 0, last = set->elements.size();
  if (DeviceInfoData) {
    first = ElementOf(*set, DeviceInfoData);
    if (first == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
    last = first + 1;
  }
  DWORD seen = 0;
  for (size_t e = first; e < last; ++e) {
    const Device& d = set->elements[e];
    for (size_t i = 0; i < d.interfaces.size(); ++i) {
      if (d.interfaces[i].class_guid != wanted) continue;
      if (seen++ == MemberIndex) {
        FillInterface(*set, e, i, DeviceInterfaceData);
        return TRUE;
      }
    }
  }
  return Fail(ERROR_NO_MORE_ITEMS);
}

// Finds the interface by path in the current machine, adds its device to the set, then searches
// the set's own copy for the same link, since a ref stores a position and not a path. If that copy
// was taken earlier and lacks the link, the call ends in ERROR_NO_SUCH_DEVICE_INTERFACE.
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO DeviceInfoSet, PCWSTR DevicePath, DWORD,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  DevInfoSet* set = SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (DeviceInterfaceData && DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  auto match = sim::Machine::Current().FindInterface(sim::win32::Narrow(DevicePath));
  if (!match) return Fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
  size_t element = AddElement(*set, match->device);
  const Device& d = set->elements[element];
  for (size_t i = 0; i < d.interfaces.size(); ++i) {
    if (!sim::EqualsIgnoreCase(d.interfaces[i].symbolic_link, match->interface.symbolic_link))
      continue;
    if (DeviceInterfaceData) {
      FillInterface(*set, element, i, DeviceInterfaceData);
    } else {
      set->refs.push_back({element, i});
    }
    return TRUE;
  }
  return Fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
}

BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA) {
  if (!SetOf(DeviceInfoSet)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// Meant to be called twice: first with a null Detail to learn the size, then with a buffer of that
// size. The sizing call fails with ERROR_INSUFFICIENT_BUFFER, yet RequiredSize and DeviceInfoData
// are already filled, so it can also serve to get from an interface to its device.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W Detail, DWORD DetailSize,
                                      PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
  DevInfoSet* set = SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  const InterfaceRef* ref = RefOf(*set, DeviceInterfaceData);
  if (!ref) return Fail(ERROR_INVALID_PARAMETER);
  if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  // cbSize is the size of the fixed struct, whatever the length of the buffer; DetailSize carries
  // the real length.
  if (Detail && Detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
    return Fail(ERROR_INVALID_USER_BUFFER);
  std::wstring path =
      sim::win32::Widen(set->elements[ref->element].interfaces[ref->interface].symbolic_link);
  // Counted from the offset of DevicePath and not from sizeof, which may include padding and the
  // first character. With two-byte characters, a path of 10 needs 4 + 11 * 2 = 26 bytes.
  DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                    (path.size() + 1) * sizeof(WCHAR));
  if (RequiredSize) *RequiredSize = needed;
  if (DeviceInfoData) FillDevInfo(*set, ref->element, DeviceInfoData);
  if (!Detail || DetailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(Detail->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                               PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize,
                               DWORD Flags) {
  DevInfoSet* set = SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (Flags != 0) return Fail(ERROR_INVALID_FLAGS);
  if (!PropertyKey || !PropertyType) return Fail(ERROR_INVALID_PARAMETER);
  // A null buffer is accepted only with size 0, which is the sizing call. The type and required
  // size are then written before the length check fails.
  if (!PropertyBuffer && PropertyBufferSize) return Fail(ERROR_INVALID_USER_BUFFER);
  size_t element = ElementOf(*set, DeviceInfoData);
  if (element == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
  auto value = sim::win32::DeviceProperty(set->elements[element], set->tree, *PropertyKey);
  if (!value) return Fail(ERROR_NOT_FOUND);
  *PropertyType = value->type;
  if (RequiredSize) *RequiredSize = static_cast<DWORD>(value->bytes.size());
  if (PropertyBufferSize < value->bytes.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // An empty value passes the length check even with a null buffer, so memcpy is skipped to keep
  // null pointers away from it.
  if (!value->bytes.empty()) std::memcpy(PropertyBuffer, value->bytes.data(), value->bytes.size());
  return TRUE;
}

namespace {

// Ties an SPDRP code to the name DeviceProperty looks up and to the registry type reported for it.
// The type comes from this row and not from the value found, so the two must agree.
struct RegistryProperty {
  DWORD spdrp;
  const char* name;
  DWORD reg_type;
};

constexpr RegistryProperty kRegistryProperties[] = {
    {SPDRP_DEVICEDESC, "DeviceDesc", REG_SZ},
    {SPDRP_HARDWAREID, "HardwareIds", REG_MULTI_SZ},
    {SPDRP_COMPATIBLEIDS, "CompatibleIds", REG_MULTI_SZ},
    {SPDRP_SERVICE, "Service", REG_SZ},
    {SPDRP_CLASS, "Class", REG_SZ},
    {SPDRP_CLASSGUID, "ClassGuid", REG_SZ},
    {SPDRP_DRIVER, "Driver", REG_SZ},
    {SPDRP_MFG, "Manufacturer", REG_SZ},
    {SPDRP_FRIENDLYNAME, "FriendlyName", REG_SZ},
    {SPDRP_LOCATION_INFORMATION, "LocationInfo", REG_SZ},
    {SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, "PDOName", REG_SZ},
    {SPDRP_CAPABILITIES, "Capabilities", REG_DWORD},
    {SPDRP_UI_NUMBER, "UINumber", REG_DWORD},
    {SPDRP_BUSNUMBER, "BusNumber", REG_DWORD},
    {SPDRP_ENUMERATOR_NAME, "EnumeratorName", REG_SZ},
    {SPDRP_ADDRESS, "Address", REG_DWORD},
    {SPDRP_LOCATION_PATHS, "LocationPaths", REG_MULTI_SZ},
};

}  // namespace

// Tells two failures apart: a code without a row in the table gives ERROR_INVALID_REG_PROPERTY,
// while a known code for which this device has no value gives ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD PropertyRegDataType,
                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
  DevInfoSet* set = SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  size_t element = ElementOf(*set, DeviceInfoData);
  if (element == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
  const RegistryProperty* prop = nullptr;
  for (const auto& p : kRegistryProperties) {
    if (p.spdrp == Property) prop = &p;
  }
  if (!prop) return Fail(ERROR_INVALID_REG_PROPERTY);
  auto value = sim::win32::DeviceProperty(set->elements[element], set->tree, prop->name);
  if (!value) return Fail(ERROR_INVALID_DATA);
  std::vector<uint8_t> bytes = value->bytes;
  // A GUID arrives as binary, but its row promises REG_SZ, so it is replaced by its text with a
  // closing zero. This must happen before the size is reported, since the text is longer.
  if (value->type == DEVPROP_TYPE_GUID && bytes.size() == sizeof(GUID)) {
    GUID g;
    std::memcpy(&g, bytes.data(), sizeof g);
    std::wstring text = sim::win32::Widen(sim::win32::GuidText(g));
    text.push_back(L'\0');
    bytes.assign(reinterpret_cast<const uint8_t*>(text.data()),
                 reinterpret_cast<const uint8_t*>(text.data()) + text.size() * sizeof(WCHAR));
  }
  if (PropertyRegDataType) *PropertyRegDataType = prop->reg_type;
  if (RequiredSize) *RequiredSize = static_cast<DWORD>(bytes.size());
  if (!PropertyBuffer || PropertyBufferSize < bytes.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(PropertyBuffer, bytes.data(), bytes.size());
  return TRUE;
}

// Sizes here are in characters, closing zero included, not in bytes: "ROOT\SCSIADAPTER\0002" has
// 21 characters and needs 22.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                 PDWORD RequiredSize) {
  DevInfoSet* set = SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  size_t element = ElementOf(*set, DeviceInfoData);
  if (element == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring id = sim::win32::Widen(set->elements[element].instance_id);
  DWORD needed = static_cast<DWORD>(id.size() + 1);
  if (RequiredSize) *RequiredSize = needed;
  if (!DeviceInstanceId || DeviceInstanceIdSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(DeviceInstanceId, id.c_str(), needed);
  return TRUE;
}

// Removes the device from the machine but leaves the set alone, so its element can still be
// enumerated from the copy. The journal entry is written first and therefore also records attempts
// that fail.
BOOL SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  DevInfoSet* set = SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  size_t element = ElementOf(*set, DeviceInfoData);
  if (element == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
  const std::string& id = set->elements[element].instance_id;
  sim::win32::Journal("SetupDiRemoveDevice", id);
  // A fault set up for this call ends it here, before the machine is changed.
  if (auto fault = sim::Machine::Current().TakeFault("SetupDiRemoveDevice", {id}))
    return Fail(fault->error);
  // The exception is turned into a Win32 error, because callers of this API look at the return
  // value and GetLastError.
  try {
    sim::Machine::Current().RemoveDevice(id);
  } catch (const std::invalid_argument&) {
    return Fail(ERROR_NO_SUCH_DEVINST);
  }
  return TRUE;
}
