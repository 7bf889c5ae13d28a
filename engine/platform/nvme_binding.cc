/*
 * Moves NVMe controllers between two drivers through the Windows SetupAPI and tells where a
 * controller sits. Calls that take an NQN first turn it into an interface path with
 * find_nvme_path_by_nqn, which itself walks tolva_os_nvme_list; OpenDevice then turns the path
 * into a device record whose properties are read or whose driver is replaced. Binding and
 * unbinding on request pass through SetDriverLocked, which holds one process-wide mutex and wraps
 * the change in shell commands, while build_bind_map calls set_nvme_driver directly. Results are 0
 * or a negative number.
 */
#include "engine/platform/nvme_binding.h"

#include <devpkey.h>
#include <newdev.h>
#include <process.h>
#include <setupapi.h>
#include <windows.h>
#include <winioctl.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <cwctype>
#include <mutex>
#include <vector>

#include "engine/platform/nvme_query.h"
#include "engine/platform/text.h"

namespace tolva {
namespace {

// Compared with the description of a device's current driver and with that of each install
// candidate, so one string decides both who owns a controller and what a bind installs.
constexpr wchar_t kProductDriver[] = L"Tolva NVMe Controller";
// The inbox driver is recognised by its INF, not its description. A device property holds the bare
// file name, a candidate's detail record the full path, hence two constants.
constexpr wchar_t kInboxInf[] = L"stornvme.inf";
constexpr wchar_t kInboxInfFile[] = L"C:\\Windows\\INF\\stornvme.inf";

// Serialises every driver change that runs the service commands.
std::mutex& RebindingLock() {
  // Built on first use, which C++ makes thread-safe. The mutex is not recursive, so nothing called
  // under it may take it again.
  static std::mutex mu;
  return mu;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  // The lengths must agree first, so a longer text that merely begins with `b` does not match:
  // "STORNVME.INF" equals "stornvme.inf", "stornvme.inf2" does not.
  size_t n = wcslen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// A string property, or false when absent or not a string.
bool StringProperty(HDEVINFO set, SP_DEVINFO_DATA* data, const DEVPROPKEY& key, DWORD max_bytes,
                    std::wstring* out) {
  // A value larger than `max_bytes` makes the call fail and counts as absent. `*out` keeps its old
  // content whenever false is returned.
  std::vector<BYTE> buf(max_bytes, 0);
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, data, &key, &type, buf.data(), max_bytes, nullptr, 0) ||
      type != DEVPROP_TYPE_STRING) {
    return false;
  }
  *out = reinterpret_cast<const wchar_t*>(buf.data());
  return true;
}

// The commands that stop disk counters and the programs that hold disks open
// while a controller's driver changes.
void RunBeforeDriverChange() {
  // _wsystem waits for each command to end, so all three have finished before the driver is
  // touched. Their exit codes are dropped: a program that is not running does not stop the change.
  _wsystem(L"diskperf.exe -N >nul 2>&1");
  _wsystem(L"taskkill /F /IM taskmgr* >nul 2>&1");
  _wsystem(L"taskkill /F /IM wmiapsrv* >nul 2>&1");
}

void RunAfterDriverChange() {
  _wsystem(L"diskperf.exe -Y >nul 2>&1");
}

// Opens the interface `path` in a fresh set and learns its device. 0, -2 or -22.
int OpenDevice(const std::wstring& path, HDEVINFO* set, SP_DEVINFO_DATA* data) {
  *set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  // From here on the set belongs to the caller, even when a later step fails. Callers therefore
  // destroy it whenever it is not INVALID_HANDLE_VALUE, whatever the result was.
  if (*set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  if (!SetupDiOpenDeviceInterfaceW(*set, path.c_str(), 0, &iface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    return -2;
  }
  // SetupAPI checks cbSize on entry, so it has to be set before the record is passed in.
  data->cbSize = sizeof *data;
  DWORD needed = 0;
  // Only the device record is wanted, not the path. With no buffer the call is expected to fail
  // with ERROR_INSUFFICIENT_BUFFER, yet it still fills `data`; any other error is a real one.
  if (!SetupDiGetDeviceInterfaceDetailW(*set, &iface, nullptr, 0, &needed, data) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
    return -22;
  }
  return 0;
}

// Installs the first compatible driver that fits. 0 when one was installed or
// none fits (`*found` tells which), -22 on failure.
int InstallFitting(HDEVINFO set, SP_DEVINFO_DATA* data, bool bind, bool* found) {
  *found = false;
  // Once this list is built it must be destroyed again, which is why the loop below leaves with
  // break and never returns.
  if (!SetupDiBuildDriverInfoList(set, data, SPDIT_COMPATDRIVER)) {
    spdlog::error("SetupDiBuildDriverInfoList failed: {}", GetLastError());
    return -22;
  }
  int rc = 0;
  for (DWORD i = 0;; ++i) {
    SP_DRVINFO_DATA_V2_W info{};
    info.cbSize = sizeof info;
    if (!SetupDiEnumDriverInfoW(set, data, SPDIT_COMPATDRIVER, i, &info)) break;
    // The detail record ends in a text of variable length, so room is added behind the structure.
    // cbSize takes the size of the bare structure, while the call gets that of the whole buffer.
    std::vector<BYTE> buf(sizeof(SP_DRVINFO_DETAIL_DATA_W) + 4096, 0);
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buf.data());
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    if (!SetupDiGetDriverInfoDetailW(set, data, &info, detail, static_cast<DWORD>(buf.size()),
                                     nullptr)) {
      spdlog::error("SetupDiGetDriverInfoDetail failed: {}", GetLastError());
      rc = -22;
      break;
    }
    spdlog::debug("Compat Driver: {}", to_narrow(info.Description));
    // A bind looks for the product's description, an unbind for the inbox INF path. Candidates
    // that match neither test are passed over.
    bool fits = bind ? EqualsNoCase(info.Description, kProductDriver)
                     : EqualsNoCase(detail->InfFileName, kInboxInfFile);
    if (!fits) continue;
    *found = true;
    spdlog::debug("Set driver to {}", to_narrow(info.Description));
    BOOL reboot = FALSE;
    // `*found` is already true here, so a failed installation is reported as -22 and not as a
    // missing driver. A needed reboot still counts as success and is only logged.
    if (!DiInstallDevice(nullptr, set, data, &info, 0, &reboot)) {
      spdlog::error("DiInstallDevice failed: {}", GetLastError());
      rc = -22;
    } else if (reboot) {
      spdlog::info("Please reboot to finish!!!\n");
    }
    // The first fit ends the search, whether or not its installation worked; later candidates are
    // not tried.
    break;
  }
  SetupDiDestroyDriverInfoList(set, data, SPDIT_COMPATDRIVER);
  return rc;
}

// The lock spans the commands and the change, so two changes cannot interleave and switch the disk
// counters back on in the middle of each other. The closing command runs even after a failure.
int SetDriverLocked(const std::wstring& path, bool bind) {
  std::lock_guard<std::mutex> lock(RebindingLock());
  RunBeforeDriverChange();
  int rc = set_nvme_driver(path, bind);
  RunAfterDriverChange();
  return rc;
}

}  // namespace

// Paths are added without clearing the set. Controllers that cannot be read are skipped and a
// failed enumeration leaves the set as it was, so an empty result can also mean failure.
int tolva_os_nvme_list(std::set<std::string>* paths, bool owned_by_product) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInfo(set, i, &data)) break;
    std::wstring desc, inf;
    if (!StringProperty(set, &data, DEVPKEY_Device_DriverDesc, 4096, &desc) ||
        !StringProperty(set, &data, DEVPKEY_Device_DriverInfPath, 4096, &inf)) {
      continue;
    }
    // The two owners are tested by different properties. A controller run by some third driver
    // passes neither test and is in neither list.
    if (owned_by_product ? !EqualsNoCase(desc, kProductDriver) : !EqualsNoCase(inf, kInboxInf))
      continue;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    // Index 0 takes the device's first storage-port interface, so a controller contributes at most
    // one path.
    if (!SetupDiEnumDeviceInterfaces(set, &data, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    if (!(iface.Flags & SPINT_ACTIVE)) {
      spdlog::debug("Skip inactive interface");
      continue;
    }
    DWORD needed = 0;
    // This first call only asks for the size. If it fails otherwise, `needed` stays 0 and the
    // empty buffer below causes the controller to be skipped.
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
    std::vector<BYTE> buf(needed, 0);
    if (buf.empty()) {
      spdlog::error("Failed to alloc memory for detailed interface data");
      continue;
    }
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    // SetupAPI wants the size of the fixed structure here, not of the buffer with the path behind
    // it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, nullptr)) {
      spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    paths->insert(to_narrow(detail->DevicePath));
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// Takes no lock and runs no commands, because SetDriverLocked calls it with the mutex held.
int set_nvme_driver(const std::wstring& path, bool bind) {
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA data{};
  int rc = OpenDevice(path, &set, &data);
  if (rc == 0) {
    std::wstring desc;
    if (!StringProperty(set, &data, DEVPKEY_Device_DriverDesc, 8192, &desc)) {
      spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
    } else {
      bool bound = EqualsNoCase(desc, kProductDriver);
      spdlog::debug("Current driver '{}'; tolva_binded={}, {}", to_narrow(desc), bound,
                    bind ? "bind to tolva" : "unbind from tolva");
      // Nothing is installed when the state already fits. For an unbind this covers every driver
      // but the product's, so a controller on a third driver is left alone.
      if (bound == bind) {
        spdlog::debug("Driver already binded");
      } else {
        bool found = false;
        rc = InstallFitting(set, &data, bind, &found);
        // Without a fitting driver nothing changed: a bind then has not
        // happened, which the caller must learn.
        if (rc == 0 && !found) {
          spdlog::error("No compatible {} driver for {}",
                        bind ? "Tolva NVMe Controller" : "stornvme.inf", to_narrow(path));
          rc = -19;
        }
      }
    }
  }
  if (rc == 0) {
    spdlog::debug("Setting driver done");
  } else {
    spdlog::debug("Setting driver failed");
  }
  if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// Looks among the inbox driver's controllers first. If the NQN is found only among the product's,
// the work is already done and 0 is returned without lock or commands; if in neither, the first
// lookup's error is passed on.
int bind_nvme(const std::string& nqn) {
  spdlog::debug("bind {}", nqn);
  std::string path;
  int rc = find_nvme_path_by_nqn(nqn, &path, false);
  if (rc < 0) {
    std::string owned;
    if (find_nvme_path_by_nqn(nqn, &owned, true) == 0) {
      spdlog::debug("nqn {} binded to tolva", nqn);
      return 0;
    }
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  rc = SetDriverLocked(to_wide(path), true);
  if (rc < 0) {
    spdlog::error("bind {} failed", nqn);
  } else {
    spdlog::debug("bind {} done", nqn);
  }
  return rc;
}

// `name` serves the log only; `path` alone decides which controller changes.
int unbind_nvme(const std::string& name, const std::string& path) {
  spdlog::debug("unbind {}", name);
  int rc = SetDriverLocked(to_wide(path), false);
  if (rc < 0) {
    spdlog::error("unbind {} failed", name);
  } else {
    spdlog::debug("unbind {} done", name);
  }
  return rc;
}

int unbind_nvme_by_nqn(const std::string& nqn) {
  std::string path;
  // Only the product's controllers are searched, so an NQN that is on the inbox driver gives an
  // error and no command runs.
  int rc = find_nvme_path_by_nqn(nqn, &path, true);
  if (rc < 0) {
    spdlog::debug("unbind {}", nqn);
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return unbind_nvme(nqn, path);
}

// Works in two passes: the configured NQNs become a set of paths, then each product-owned path
// outside that set is given back. An NQN not found among the product's controllers adds nothing.
int build_bind_map(const std::vector<std::string>& nqns) {
  std::set<std::string> configured;
  for (const std::string& nqn : nqns) {
    std::string path;
    if (find_nvme_path_by_nqn(nqn, &path, true) == 0) configured.insert(path);
  }
  std::set<std::string> owned;
  tolva_os_nvme_list(&owned, true);
  for (const std::string& path : owned) {
    // The result is not looked at, so one controller that cannot be changed does not keep the rest
    // from being handled.
    if (!configured.count(path)) set_nvme_driver(to_wide(path), false);
  }
  return 0;
}

namespace {

// The location text of the controller reporting `nqn`, or of its parent.
int LocationByNqn(const std::string& nqn, bool owned_by_product, bool parent, PciAddress* address) {
  std::string path;
  int rc = find_nvme_path_by_nqn(nqn, &path, owned_by_product);
  if (rc < 0) {
    if (parent) {
      spdlog::error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
    } else {
      spdlog::error("Failed to get devpath of nqn {}", nqn);
    }
    return rc;
  }
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA data{};
  rc = OpenDevice(to_wide(path), &set, &data);
  std::wstring location;
  if (rc == 0 && !parent) {
    if (!StringProperty(set, &data, DEVPKEY_Device_LocationInfo, 512, &location)) {
      spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
    }
  } else if (rc == 0) {
    // The parent is known only by its instance ID, so it is opened by that ID in a second device
    // set, which is destroyed on each path out of this branch.
    std::wstring parent_id;
    if (!StringProperty(set, &data, DEVPKEY_Device_Parent, 512, &parent_id)) {
      spdlog::warn("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
    } else {
      HDEVINFO pset = SetupDiCreateDeviceInfoList(nullptr, nullptr);
      SP_DEVINFO_DATA pdata{};
      pdata.cbSize = sizeof pdata;
      if (pset == INVALID_HANDLE_VALUE) {
        spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
        rc = -2;
      } else if (!SetupDiOpenDeviceInfoW(pset, parent_id.c_str(), nullptr, 0, &pdata)) {
        spdlog::error("SetupDiOpenDeviceInfoW failed: {}", GetLastError());
        rc = -2;
      } else if (!StringProperty(pset, &pdata, DEVPKEY_Device_LocationInfo, 512, &location)) {
        spdlog::warn("Get parent device location info failed: {}", GetLastError());
        rc = -22;
      }
      if (pset != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(pset);
    }
  }
  if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  // `*address` is written only on success; after an error the caller's value is unchanged.
  if (rc == 0) *address = parse_pci_location(to_narrow(location));
  return rc;
}

}  // namespace

int get_pci_address_by_nqn(const std::string& nqn, PciAddress* address, bool owned_by_product) {
  return LocationByNqn(nqn, owned_by_product, false, address);
}

// Same lookup as get_pci_address_by_nqn, but it reads the location of the parent device, the port
// above the controller.
int get_slot_bdf_by_nqn(const std::string& nqn, PciAddress* address, bool owned_by_product) {
  return LocationByNqn(nqn, owned_by_product, true, address);
}

// A result of 0 does not promise a node: when Windows reports the node as unknown, `*node` stays
// -1. Failures return the negated Windows error, so error 5 becomes -5.
int get_device_numa_node(const std::string& path, int* node) {
  *node = -1;
  std::wstring wide = to_wide(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    spdlog::error("Failed to CreateFile {}: {}", path, e);
    return -static_cast<int>(e);
  }
  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageDeviceNumaProperty;
  q.QueryType = PropertyStandardQuery;
  STORAGE_DEVICE_NUMA_PROPERTY numa{};
  DWORD returned = 0;
  int rc = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &numa, sizeof numa, &returned,
                       nullptr)) {
    // The error is read before CloseHandle, which could replace it.
    rc = -static_cast<int>(GetLastError());
  } else if (numa.NumaNode != STORAGE_NUMA_NODE_UNKNOWN) {
    *node = static_cast<int>(numa.NumaNode);
  }
  CloseHandle(h);
  return rc;
}

int get_numa_node_by_nqn(const std::string& nqn, int* node) {
  std::string path;
  // The second lookup runs only if the first fails, so `path` comes from whichever list holds the
  // NQN. If neither does, `*node` is not touched.
  if (find_nvme_path_by_nqn(nqn, &path, false) < 0 && find_nvme_path_by_nqn(nqn, &path, true) < 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return -2;
  }
  return get_device_numa_node(path, node);
}

}  // namespace tolva
