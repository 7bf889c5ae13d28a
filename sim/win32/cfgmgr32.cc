// Device interface lists of the configuration manager.

#include <cfgmgr32.h>
#include <windows.h>

#include <string>

#include "sim/machine/machine.h"
#include "sim/win32/device_properties.h"
#include "sim/win32/text.h"

namespace {

// Builds the list as consecutive null-terminated links with one more null at the end: links of 3
// and 4 characters take 4 + 5 + 1 = 10. When nothing matches, the list is that single null and the
// result is still success.
CONFIGRET InterfaceList(const GUID* interface_class, PCWSTR device_id, ULONG flags,
                        std::wstring* list) {
  if (interface_class == nullptr) return CR_INVALID_POINTER;
  if (flags & ~ULONG{CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES}) return CR_INVALID_FLAG;
  std::string wanted = sim::win32::GuidText(*interface_class);
  std::string device = device_id == nullptr ? "" : sim::win32::Narrow(device_id);
  bool present_only = (flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) == 0;
  // Without a device filter there is no device to miss, so a machine with no devices gives an
  // empty list and no error.
  bool device_found = device.empty();
  list->clear();
  for (const sim::Device& d : sim::Machine::Current().Devices()) {
    if (!device.empty() && !sim::EqualsIgnoreCase(d.instance_id, device)) continue;
    // Set before the presence check, so a known but absent device gives an empty list, not
    // CR_NO_SUCH_DEVNODE.
    device_found = true;
    if (present_only && !d.present) continue;
    for (const auto& i : d.interfaces) {
      if (i.class_guid != wanted || (present_only && !i.active)) continue;
      *list += sim::win32::Widen(i.symbolic_link);
      list->push_back(L'\0');
    }
  }
  if (!device_found) return CR_NO_SUCH_DEVNODE;
  list->push_back(L'\0');
  return CR_SUCCESS;
}

}  // namespace

// The size is in characters and includes the final null, so it is at least 1 on success.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                             PWSTR pDeviceID, ULONG ulFlags) {
  if (pulLen == nullptr) return CR_INVALID_POINTER;
  std::wstring list;
  CONFIGRET result = InterfaceList(InterfaceClassGuid, pDeviceID, ulFlags, &list);
  *pulLen = result == CR_SUCCESS ? static_cast<ULONG>(list.size()) : 0;
  return result;
}

CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, PWSTR pDeviceID, PWSTR Buffer,
                                        ULONG BufferLen, ULONG ulFlags) {
  if (Buffer == nullptr || BufferLen == 0) return CR_INVALID_POINTER;
  std::wstring list;
  CONFIGRET result = InterfaceList(InterfaceClassGuid, pDeviceID, ulFlags, &list);
  if (result != CR_SUCCESS) return result;
  // The list is rebuilt on this call and may have grown since the size was asked for; a caller
  // should then ask for the size again. BufferLen is not zero here, so the first character can be
  // written.
  if (list.size() > BufferLen) {
    Buffer[0] = L'\0';
    return CR_BUFFER_SMALL;
  }
  // copy adds no terminator; the list already carries its own.
  list.copy(Buffer, list.size());
  return CR_SUCCESS;
}

DWORD CM_MapCrToWin32Err(CONFIGRET CmReturnCode, DWORD DefaultErr) {
  switch (CmReturnCode) {
    case CR_SUCCESS:
      return ERROR_SUCCESS;
    case CR_INVALID_POINTER:
    case CR_INVALID_FLAG:
      return ERROR_INVALID_PARAMETER;
    case CR_BUFFER_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case CR_NO_SUCH_DEVNODE:
      return ERROR_FILE_NOT_FOUND;
  }
  return DefaultErr;
}
