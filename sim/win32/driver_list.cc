// Driver lists over the machine's driver store, and DiInstallDevice.

#include <newdev.h>
#include <setupapi.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwchar>

#include "sim/machine/device_object.h"
#include "sim/machine/machine.h"
#include "sim/win32/device_info_set.h"
#include "sim/win32/device_properties.h"
#include "sim/win32/driver_package.h"
#include "sim/win32/error_map.h"
#include "sim/win32/text.h"

using sim::win32::DevInfoSet;
using sim::win32::DriverEntry;
using sim::win32::Fail;

namespace {

// These two sizes are accepted in cbSize next to this build's own sizeof for the same structures.
constexpr DWORD kWindowsDrvInfoSize = 1568;
constexpr DWORD kWindowsDrvDetailSize = 1584;
using sim::win32::kInfFolder;

// Hardware ids come before compatible ids. A property that is absent or not an array adds nothing.
std::vector<std::string> IdsOf(const sim::Device& d) {
  std::vector<std::string> ids;
  for (const char* key : {"HardwareIds", "CompatibleIds"}) {
    auto it = d.properties.find(key);
    if (it != d.properties.end() && it->is_array()) {
      for (const auto& id : *it) ids.push_back(id.get<std::string>());
    }
  }
  return ids;
}

// With a device, keeps the drivers that list one of its ids; with null, returns each driver in the
// store and leaves `hardware_id` empty. The result is a copy, so later store changes do not show
// until the list is built again.
std::vector<DriverEntry> StoreDrivers(const sim::Device* device) {
  std::vector<DriverEntry> out;
  auto state = sim::Machine::Current().State();
  std::vector<std::string> ids = device ? IdsOf(*device) : std::vector<std::string>{};
  for (const auto& package : state->value("driver_store", nlohmann::json::array())) {
    for (const auto& driver : package.value("drivers", nlohmann::json::array())) {
      DriverEntry e{driver.value("description", ""),
                    driver.value("service", ""),
                    "",
                    package.value("published", ""),
                    package.value("provider", ""),
                    package.value("version", "")};
      if (!device) {
        out.push_back(e);
        continue;
      }
      bool matched = false;
      for (const auto& hwid : driver.value("hardware_ids", nlohmann::json::array())) {
        for (const std::string& id : ids) {
          // The first hit is kept, in the order of the driver's own ids, and recorded in the
          // device's spelling. Later hits must not replace it, and a driver is listed once however
          // many ids match.
          if (!matched && sim::EqualsIgnoreCase(hwid.get<std::string>(), id)) {
            e.hardware_id = id;
            matched = true;
          }
        }
      }
      if (matched) out.push_back(e);
    }
  }
  return out;
}

// The list a call names: the element's compatible list or the set's class list.
std::vector<DriverEntry>* ListOf(DevInfoSet& set, PSP_DEVINFO_DATA data, DWORD type) {
  // A type other than SPDIT_COMPATDRIVER selects the class list.
  size_t key = DevInfoSet::kClassList;
  if (type == SPDIT_COMPATDRIVER) {
    key = sim::win32::ElementOf(set, data);
    if (key == std::string::npos) return nullptr;
  }
  auto it = set.drivers.find(key);
  // Null means that no list was built for this key, which differs from a built list that is empty.
  return it == set.drivers.end() ? nullptr : &it->second;
}

// Cuts text to capacity - 1 characters so the terminator fits: with a capacity of 256, a
// 300-character text keeps 255. Capacity must be at least 1, or the subtraction wraps.
void CopyWide(const std::string& text, WCHAR* out, size_t capacity) {
  std::wstring w = sim::win32::Widen(text);
  w.resize(std::min(w.size(), capacity - 1));
  std::wmemcpy(out, w.c_str(), w.size() + 1);
}

bool ValidInfoSize(DWORD size) {
  return size == sizeof(SP_DRVINFO_DATA_V2_W) || size == kWindowsDrvInfoSize;
}

}  // namespace

// Building replaces an earlier list under the same key. SetupDiEnumDriverInfoW,
// SetupDiGetDriverInfoDetailW and DiInstallDevice only read lists, so this call has to come before
// them.
BOOL SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                DWORD DriverType) {
  DevInfoSet* set = sim::win32::SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (DriverType == SPDIT_COMPATDRIVER) {
    size_t element = sim::win32::ElementOf(*set, DeviceInfoData);
    if (element == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
    set->drivers[element] = StoreDrivers(&set->elements[element]);
    return TRUE;
  }
  if (DriverType == SPDIT_CLASSDRIVER) {
    set->drivers[DevInfoSet::kClassList] = StoreDrivers(nullptr);
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

BOOL SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                            DWORD DriverType, DWORD MemberIndex,
                            PSP_DRVINFO_DATA_W DriverInfoData) {
  DevInfoSet* set = sim::win32::SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!DriverInfoData || !ValidInfoSize(DriverInfoData->cbSize))
    return Fail(ERROR_INVALID_USER_BUFFER);
  std::vector<DriverEntry>* list = ListOf(*set, DeviceInfoData, DriverType);
  // A list that was not built ends the enumeration just as running past the last entry does.
  if (!list || MemberIndex >= list->size()) return Fail(ERROR_NO_MORE_ITEMS);
  const DriverEntry& e = (*list)[MemberIndex];
  DWORD size = DriverInfoData->cbSize;
  // Clears what follows cbSize, so fields not filled below, such as the driver date and version,
  // read as zero.
  std::memset(reinterpret_cast<BYTE*>(DriverInfoData) + sizeof(DWORD), 0,
              sizeof(SP_DRVINFO_DATA_V2_W) - sizeof(DWORD));
  DriverInfoData->cbSize = size;
  DriverInfoData->DriverType = DriverType;
  // Reserved carries the one-based position, which the detail and install calls use to find the
  // entry again. A zeroed structure therefore selects nothing: 0 - 1 wraps to a huge index and
  // fails their range check. The position refers to the current list, so rebuilding the list can
  // change what it selects.
  DriverInfoData->Reserved = MemberIndex + 1;
  CopyWide(e.description, DriverInfoData->Description, LINE_LEN);
  // The store has no separate manufacturer, so the provider fills both names.
  CopyWide(e.provider, DriverInfoData->MfgName, LINE_LEN);
  CopyWide(e.provider, DriverInfoData->ProviderName, LINE_LEN);
  return TRUE;
}

// Supports the usual two-step use: a call with a null Detail learns the size through RequiredSize,
// and a second call passes a buffer of that size.
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSP_DRVINFO_DATA_W DriverInfoData,
                                 PSP_DRVINFO_DETAIL_DATA_W Detail, DWORD DetailSize,
                                 PDWORD RequiredSize) {
  DevInfoSet* set = sim::win32::SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!DriverInfoData || !ValidInfoSize(DriverInfoData->cbSize))
    return Fail(ERROR_INVALID_PARAMETER);
  std::vector<DriverEntry>* list = ListOf(*set, DeviceInfoData, DriverInfoData->DriverType);
  size_t index = DriverInfoData->Reserved - 1;
  if (!list || index >= list->size()) return Fail(ERROR_INVALID_PARAMETER);
  const DriverEntry& e = (*list)[index];
  std::wstring hwid = sim::win32::Widen(e.hardware_id);
  // The two extra characters are the id's own null and the null that closes the id list. A
  // 10-character id takes 12 WCHARs from the start of HardwareID.
  DWORD needed = static_cast<DWORD>(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) +
                                    (hwid.size() + 2) * sizeof(WCHAR));
  // Never less than the whole structure, because the memset and the fixed fields below rely on it
  // even when the id is short.
  needed = std::max<DWORD>(needed, sizeof(SP_DRVINFO_DETAIL_DATA_W));
  // Written before the buffer checks, so a caller that fails them still learns the size.
  if (RequiredSize) *RequiredSize = needed;
  if (!Detail) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // cbSize names the fixed structure, while DetailSize is the full buffer including the id text;
  // they are checked separately.
  if (Detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W) &&
      Detail->cbSize != kWindowsDrvDetailSize) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (DetailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // The memset wipes cbSize too, so the caller's value is saved and put back.
  DWORD size = Detail->cbSize;
  std::memset(Detail, 0, needed);
  Detail->cbSize = size;
  CopyWide(e.service, Detail->SectionName, LINE_LEN);
  CopyWide(kInfFolder + e.published, Detail->InfFileName, MAX_PATH);
  CopyWide(e.description, Detail->DrvDescription, LINE_LEN);
  std::wmemcpy(Detail->HardwareID, hwid.c_str(), hwid.size() + 1);
  Detail->HardwareID[hwid.size() + 1] = L'\0';
  return TRUE;
}

BOOL SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                  DWORD DriverType) {
  DevInfoSet* set = sim::win32::SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  size_t key = DriverType == SPDIT_COMPATDRIVER ? sim::win32::ElementOf(*set, DeviceInfoData)
                                                : DevInfoSet::kClassList;
  // Erasing an absent key does nothing, so destroying a list that was not built still succeeds.
  set->drivers.erase(key);
  return TRUE;
}

// Installs the driver picked by an earlier enumeration. The checks run first, then the journal
// entry, then a possible injected fault, and only then the binding, so a call that fails before
// Bind leaves the device's driver as it was.
BOOL DiInstallDevice(HWND, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                     PSP_DRVINFO_DATA_W DriverInfoData, DWORD, PBOOL NeedReboot) {
  // Set ahead of the checks, so NeedReboot holds a value on failing calls too.
  if (NeedReboot) *NeedReboot = sim::win32::RestartNeeded() ? TRUE : FALSE;
  DevInfoSet* set = sim::win32::SetOf(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  size_t element = sim::win32::ElementOf(*set, DeviceInfoData);
  if (element == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
  if (!DriverInfoData || !ValidInfoSize(DriverInfoData->cbSize))
    return Fail(ERROR_NO_DRIVER_SELECTED);
  std::vector<DriverEntry>* list = ListOf(*set, DeviceInfoData, DriverInfoData->DriverType);
  size_t index = DriverInfoData->Reserved - 1;
  if (!list || index >= list->size()) return Fail(ERROR_NO_DRIVER_SELECTED);
  const DriverEntry& e = (*list)[index];
  const std::string& id = set->elements[element].instance_id;
  sim::Machine& machine = sim::Machine::Current();
  // Logged before the fault is taken, so an install made to fail still appears in the journal.
  sim::win32::Journal("DiInstallDevice", id + " " + e.description);
  if (auto fault = machine.TakeFault("DiInstallDevice", {id})) return Fail(fault->error);
  try {
    machine.Bind(id, {e.description, e.published, e.service, e.version, e.provider});
  } catch (const std::invalid_argument&) {
    return Fail(ERROR_NO_SUCH_DEVINST);
  }
  // The set holds its own copy of the device, which Bind on the machine does not reach. Without
  // this line the set would go on showing the old driver.
  set->elements[element].driver = {e.description, e.published, e.service, e.version, e.provider};
  // The device now answers through its new driver, started at once.
  if (std::optional<sim::Device> device = machine.FindDevice(id)) {
    sim::DeviceObjects::Instance().DriverChanged(*device);
  } else {
    // The machine no longer finds the device, so there is nothing to start and its registered
    // object is dropped.
    sim::DeviceObjects::Instance().Unregister(id);
  }
  return TRUE;
}
