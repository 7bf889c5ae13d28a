/*
 * Finds disks through SetupAPI and asks them for their WWID, model and size with storage control
 * codes. Listing splits the disks into product, NVMe and other ones by friendly name and path, and
 * the searches by WWID then open each listed path in turn. The NVMe table joins these answers with
 * the controller's identity, PCI address and NUMA node. Calls that take a handle leave it open,
 * while those that take a path open and close their own. Failures come back as negative numbers,
 * mostly with a log line.
 */
#include "engine/platform/disk_query.h"

#include <devpkey.h>
#include <setupapi.h>
#include <windows.h>
#include <winioctl.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

#include "engine/platform/byte_fields.h"
#include "engine/platform/nvme_binding.h"
#include "engine/platform/nvme_query.h"
#include "engine/platform/pci_config.h"
#include "engine/platform/text.h"
#include "engine/platform/volumes.h"

namespace tolva {
namespace {

// Also the bound for every offset and length read from an answer, so the buffer and the checks
// have to change together.
constexpr size_t kQueryBytes = 1036;
// An answer whose first four bytes differ from the expected version is refused with -22 before any
// other field is read.
constexpr uint32_t kDeviceDescriptorVersion = 40;
constexpr uint32_t kDeviceIdDescriptorVersion = 16;
// Within an identifier the type is at byte 4, the length at 8, the distance to the next one at 10
// and the association at 12; its bytes follow at 16.
constexpr size_t kIdentifierHeaderBytes = 16;
constexpr size_t kTextArea = 256;  // each WWID text, with its terminating zero

// The C library's error number for a Windows error of opening a path, so the
// caller can give the reason the open failed.
int ErrnoOfOpenError(DWORD error) {
  // Several Windows errors share one number: a sharing violation and a denied access both become
  // EACCES. Codes not listed become EINVAL.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_READY:
    case ERROR_BUSY:
      return EBUSY;
    default:
      return EINVAL;
  }
}

// The identifier types a WWID can be made from; an identifier of another type is passed over.
constexpr uint32_t kIdT10 = 1;
constexpr uint32_t kIdEui64 = 2;
constexpr uint32_t kIdNaa = 3;
constexpr uint32_t kIdScsiName = 8;

// Bytes as text up to their first zero, cut to fit the 256-byte area after
// `prefix`.
std::string Text(const std::string& prefix, const uint8_t* bytes, size_t n) {
  std::string s = prefix;
  // The text stops at 255 characters with its prefix, so after "t10." at most 251 bytes are taken.
  for (size_t i = 0; i < n && bytes[i] != 0 && s.size() + 1 < kTextArea; ++i)
    s += static_cast<char>(bytes[i]);
  return s;
}

// Two upper-case digits a byte, with no separators and no cut: 8 bytes after a four-character
// prefix give 20 characters. WWIDs are compared as text, so the case of the digits matters.
std::string Hex(const std::string& prefix, const uint8_t* bytes, size_t n) {
  std::string s = prefix;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02hhX", bytes[i]);
    s += two;
  }
  return s;
}

// Gives INVALID_HANDLE_VALUE on failure, with the reason in GetLastError; otherwise the caller
// closes the handle. Others may keep the disk open for reading and writing.
HANDLE OpenDiskHandle(const std::string& path) {
  std::wstring wide = to_wide(path);
  return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// One zeroed property query buffer of `kQueryBytes`, sent in and out.
std::unique_ptr<uint8_t[]> QueryBuffer(uint32_t property_id) {
  // A failed allocation gives a null pointer instead of an exception, which the callers turn into
  // -12.
  std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[kQueryBytes]);
  if (!b) return b;
  std::memset(b.get(), 0, kQueryBytes);
  std::memcpy(b.get(), &property_id, 4);  // query type 0: standard query
  return b;
}

// The answer overwrites the query in the same buffer, so each query needs a fresh one. The
// returned length is not passed on; readers go by the lengths inside the answer.
bool SendQuery(void* handle, uint8_t* b) {
  DWORD returned = 0;
  return DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, b, kQueryBytes, b, kQueryBytes,
                         &returned, nullptr);
}

// Compares the first five characters without regard to case, so "TOLVA VD" is a product disk and a
// shorter name is not.
bool IsProductDisk(const std::wstring& friendly_name) {
  if (friendly_name.size() < 5) return false;
  static const wchar_t kPrefix[] = L"tolva";
  for (size_t i = 0; i < 5; ++i) {
    if (std::towlower(friendly_name[i]) != static_cast<wint_t>(kPrefix[i])) return false;
  }
  return true;
}

// Judged by the path's text alone, without opening the disk; the vendor part must be wholly lower
// or wholly upper case.
bool IsNvmeDisk(const std::string& path) {
  return path.size() > 7 &&
         (path.find("ven_nvme") != std::string::npos || path.find("VEN_NVME") != std::string::npos);
}

bool FriendlyName(HDEVINFO set, SP_DEVINFO_DATA* data, std::wstring* out) {
  // Windows is offered 8192 bytes; the extra character stays zero, so the text ends even when the
  // property fills them all.
  std::vector<BYTE> buf(8192 + sizeof(wchar_t), 0);
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, data, &DEVPKEY_Device_FriendlyName, &type, buf.data(), 8192,
                                 nullptr, 0) ||
      type != DEVPROP_TYPE_STRING) {
    return false;
  }
  *out = reinterpret_cast<const wchar_t*>(buf.data());
  return true;
}

// Identity entries of one NVMe disk, or false when the disk is left out.
bool NvmeDiskEntries(const std::string& path, NvmeDiskTable* table) {
  std::string nqn, model, serial, firmware, transport;
  uint64_t capacity = 0;
  if (tolva_os_nvme_get_info(path, &nqn, &model, &serial, &firmware, &capacity, &transport) != 0) {
    spdlog::debug("Failed to identify nvme ctrl/ns: {}", path);
    return false;
  }
  PciAddress address = 0;
  // The NQN from the first query is the key for the PCI address and the NUMA node, so that query
  // has to come first. A disk without an address is left out.
  if (get_pci_address_by_nqn(nqn, &address, false) < 0) {
    spdlog::warn("Failed to get slot bdf: {}", nqn);
    return false;
  }
  int node = -1;
  // An unknown node does not drop the disk; it is recorded as -1.
  if (get_numa_node_by_nqn(nqn, &node) < 0) node = -1;
  NvmePathEntry ctrl;
  // The packed address is split into the part above bit 24 and three single bytes: 0x00030201
  // gives 0, 3, 2 and 1.
  ctrl.address = bdf_to_string(static_cast<uint32_t>(address >> 24), (address >> 16) & 0xff,
                               (address >> 8) & 0xff, address & 0xff);
  ctrl.transport = transport;
  ctrl.path = path;
  ctrl.numa_node = node;

  std::string wwid;
  bool backend = false;
  // Model and capacity from this query replace those of the NVMe query. A failed model query is
  // only logged there, and the earlier model then stays.
  if (scsi_get_dev_info(path, &wwid, &model, &capacity, &backend) != 0) {
    spdlog::warn("Failed to get disk info: {}", path);
    return false;
  }
  NvmeNamespaceEntry ns;
  ns.nsid = 1;
  ns.wwid = wwid;
  ns.capacity = capacity;
  ns.path = path;

  // The table is first touched here, after every query that can drop the disk, so a dropped disk
  // leaves no partial record. A record already present under this NQN is filled anew.
  NvmeControllerRecord& record = table->controllers[nqn];
  record.vendor.clear();
  record.nqn = nqn;
  record.model = model;
  record.serial = serial;
  record.firmware = firmware;
  record.namespaces = {{1, ns}};
  record.paths = {{"ctrl", ctrl}};
  // The index points at the NQN and namespace 1, the same key the namespace has in the record
  // above.
  table->wwids[wwid] = WwidIndexEntry{nqn, 1};
  return true;
}

}  // namespace

// The address of the first path in the container's order, or empty text for a record without
// paths.
std::string disk_info_first_name(const NvmeControllerRecord& record) {
  return record.paths.empty() ? std::string() : record.paths.begin()->second.address;
}

// Gives the first path's NUMA node; -1 means either no path or a node that could not be found.
int32_t disk_info_first_index(const NvmeControllerRecord& record) {
  return record.paths.empty() ? -1 : record.paths.begin()->second.numa_node;
}

// One path with transport "pcie" is enough to make this false; a record without paths counts as
// fabric.
bool is_fabric(const NvmeControllerRecord& record) {
  for (const auto& [kind, entry] : record.paths) {
    if (entry.transport == "pcie") return false;
  }
  return true;
}

// Adds to the set the present disks for which both answers, product and NVMe, equal the flags.
// Entries already in the set stay, and a device that fails a step is passed over.
int list_disk_paths(std::set<std::string>* paths, bool product, bool nvme) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  // Without a device list nothing is added, and the result is still 0.
  if (set == INVALID_HANDLE_VALUE) return 0;
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInfo(set, i, &data)) break;
    std::wstring name;
    // A disk without a readable friendly name is in neither group, so no combination of flags
    // lists it.
    if (!FriendlyName(set, &data, &name) || IsProductDisk(name) != product) continue;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set, &data, &GUID_DEVINTERFACE_DISK, 0, &iface)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    DWORD needed = 0;
    // This call only asks for the size: it is expected to fail and to fill in `needed`, which
    // stays 0 when the size is not known.
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
    // The four extra bytes leave room for cbSize, which is written before `needed` is tested for
    // 0.
    std::vector<BYTE> buf(needed + 4, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    // Windows expects the size of the fixed structure here, not the length of the whole buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (needed == 0 ||
        !SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, nullptr)) {
      spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    std::string path = to_narrow(detail->DevicePath);
    if (IsNvmeDisk(path) == nvme) paths->insert(path);
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// The disks that are neither product nor NVMe disks.
int list_scsi_disks(std::set<std::string>* paths) {
  return list_disk_paths(paths, false, false);
}

// Returns 0, -12 without memory, -22 for a failed query or an unusable answer, or -2 when the
// device gives no product id. The model is written only on success.
int scsi_get_dev_model(void* handle, std::string* model) {
  auto b = QueryBuffer(StorageDeviceProperty);
  if (!b) {
    spdlog::error("scsi_get_dev_model: allocate buffer failed");
    return -12;
  }
  if (!SendQuery(handle, b.get())) {
    spdlog::error("scsi_get_dev_model: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  if (load_u32(b.get(), 0) != kDeviceDescriptorVersion) {
    spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
    return -22;
  }
  // Offsets in the answer count from its start, and 0 means the text is absent.
  uint32_t offset = load_u32(b.get(), 16);
  if (offset == 0) {
    spdlog::error("scsi_get_dev_model: no product id found");
    return -2;
  }
  // The text must start inside the answer; it ends at its zero or the buffer.
  if (offset >= kQueryBytes) {
    spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
    return -22;
  }
  const char* text = reinterpret_cast<const char*>(b.get() + offset);
  // The search for the zero stops at the buffer's end: an offset of 1000 leaves 36 bytes. Spaces
  // that pad the text are kept.
  model->assign(text, strnlen(text, kQueryBytes - offset));
  return 0;
}

// Walks the identifiers and keeps the best one so far. A T10 id is taken only while nothing but
// T10 ids was found, an EUI-64 only before any NAA id, and an NAA id or SCSI name replaces
// whatever was held. So T10, NAA, EUI-64 in this order gives the NAA id, while NAA followed by a
// SCSI name gives the name.
int wwid_from_device_id_descriptor(const uint8_t* d, size_t size, std::string* wwid) {
  if (size < 12 || load_u32(d, 0) != kDeviceIdDescriptorVersion) return -22;
  // What the device filled in: never more than the buffer holds.
  size_t limit = std::min<size_t>(size, load_u32(d, 4));
  uint32_t count = load_u32(d, 8);
  bool taken = false, naa_taken = false;
  uint32_t taken_type = 0;
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    // The header has to fit before its fields are read. Stopping here or below keeps an identifier
    // already taken.
    if (at + kIdentifierHeaderBytes > limit) break;
    uint32_t type = load_u32(d, at + 4);
    size_t length = load_u16(d, at + 8);
    size_t next = load_u16(d, at + 10);
    uint32_t association = load_u32(d, at + 12);
    const uint8_t* bytes = d + at + kIdentifierHeaderBytes;
    // A 16-byte id at offset 12 ends at 12 + 16 + 16 = 44, so a descriptor of 40 bytes ends the
    // walk.
    if (at + kIdentifierHeaderBytes + length > limit) {
      spdlog::warn("scsi_get_dev_wwid: identifier {} overruns the descriptor", i);
      break;
    }
    // Identifiers with another association, such as those of a port, do not name the disk itself.
    if (association == 0) {
      std::string text;
      bool take = false;
      if (type == kIdT10 && (!taken || taken_type == kIdT10)) {
        text = Text("t10.", bytes, length);
        take = true;
      } else if (type == kIdEui64 && (length == 8 || length == 12 || length == 16) && !naa_taken) {
        text = Hex("eui.", bytes, length);
        take = true;
      } else if (type == kIdNaa && (length == 8 || length == 16)) {
        text = Hex("naa.", bytes, length);
        take = naa_taken = true;
      } else if (type == kIdScsiName && length <= 255) {
        text = Text("", bytes, length);
        take = true;
      }
      if (take) {
        *wwid = text;
        taken = true;
        taken_type = type;
      }
    }
    // An identifier that does not move on would be read again.
    if (next < kIdentifierHeaderBytes) break;
    // The distance counts from this identifier's start, not from the end of its bytes: 32 moves
    // from 12 to 44.
    at += next;
  }
  // With -2 the caller's text is unchanged, as it is written only when an identifier is taken.
  return taken ? 0 : -2;
}

int scsi_get_dev_wwid(void* handle, std::string* wwid) {
  auto b = QueryBuffer(StorageDeviceIdProperty);
  if (!b) {
    spdlog::error("scsi_get_dev_wwid: allocate buffer failed");
    return -12;
  }
  if (!SendQuery(handle, b.get())) {
    spdlog::error("scsi_get_dev_wwid: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  int rc = wwid_from_device_id_descriptor(b.get(), kQueryBytes, wwid);
  // A disk without a usable identifier (-2) is not logged here; that is left to the caller.
  if (rc == -22) spdlog::error("scsi_get_dev_wwid: data descriptor header not valid.");
  return rc;
}

// The size is in bytes and is written only on success.
int scsi_get_dev_size(void* handle, uint64_t* size) {
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                       &returned, nullptr)) {
    spdlog::error("scsi_get_dev_size: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  *size = static_cast<uint64_t>(length.Length.QuadPart);
  return 0;
}

// The result tells of the open and the size alone: a missing WWID or model is logged, and its text
// stays as the caller passed it. Callers that need the WWID should pass an empty text and test it.
int scsi_get_dev_info(const std::string& path, std::string* wwid, std::string* model,
                      uint64_t* size, bool* backend) {
  HANDLE h = OpenDiskHandle(path);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before logging, which may itself change the last error.
    DWORD e = GetLastError();
    spdlog::error("Failed to CreateFile {}: {}", path, e);
    // The Windows error is negated, so a file not found (2) gives -2.
    return -static_cast<int>(e);
  }
  int rc = scsi_get_dev_wwid(h, wwid);
  if (rc != 0) spdlog::warn("Faid to get WWID of {}: {}", path, rc);
  rc = scsi_get_dev_model(h, model);
  if (rc != 0) spdlog::warn("Faid to get model of {}: {}", path, rc);
  rc = scsi_get_dev_size(h, size);
  if (rc != 0) {
    spdlog::error("Faid to get size of {}: {}", path, rc);
    rc = -5;
  }
  *backend = false;
  CloseHandle(h);
  return rc;
}

// Returns -13 when the disk cannot be opened and -5 when its size cannot be read, with the reason
// in errno for both.
int get_device_size(const std::string& path, uint64_t* size) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    spdlog::error("Failed to CreateFile {}: {}", path, error);
    // Set after the log line, since logging may change errno.
    errno = ErrnoOfOpenError(error);
    return -13;
  }
  int rc = scsi_get_dev_size(h, size);
  CloseHandle(h);
  if (rc != 0) {
    spdlog::error("Faid to get size of {}: {}", path, rc);
    errno = EIO;
    return -5;
  }
  spdlog::debug("Got total size of {} => {}", path, *size);
  return 0;
}

// Compares the whole WWID text exactly, among the disks that are neither product nor NVMe disks.
// Gives -2, with the path unchanged, when none matches.
int find_scsi_disk_path_by_wwid(const std::string& wwid, std::string* path) {
  std::set<std::string> disks;
  list_scsi_disks(&disks);
  for (const std::string& disk : disks) {
    HANDLE h = OpenDiskHandle(disk);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string found;
    int rc = scsi_get_dev_wwid(h, &found);
    spdlog::info("scsi_get_dev_wwid: {}: {}", disk, found);
    // Closed before the comparison, so the return on a match leaves no handle open.
    CloseHandle(h);
    if (rc == 0 && found == wwid) {
      *path = disk;
      return 0;
    }
  }
  return -2;
}

// Looks among the product disks and compares with wwid_matches rather than by equal text. The path
// is written in every case: the drive's name, its interface path when the number cannot be read,
// or N/A without a match.
void get_physical_drive_path(const std::string& wwid, std::string* path) {
  std::set<std::string> disks;
  list_disk_paths(&disks, true, false);
  for (const std::string& disk : disks) {
    HANDLE h = OpenDiskHandle(disk);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string found;
    if (scsi_get_dev_wwid(h, &found) != 0 || !wwid_matches(found, wwid)) {
      CloseHandle(h);
      continue;
    }
    // The handle stays open for this query; disk number 7 gives a path ending in PHYSICALDRIVE7.
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                        &returned, nullptr)) {
      *path = "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
    } else {
      spdlog::error("error: {}", GetLastError());
      *path = disk;
    }
    CloseHandle(h);
    return;
  }
  *path = "N/A";
}

int get_pdo_name(const std::string& interface_path, std::string* name) {
  // An empty list to open the one interface in; every way out below this check passes the call
  // that destroys it.
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  int rc = 0;
  std::wstring wide = to_wide(interface_path);
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  DWORD needed = 0;
  std::vector<BYTE> buf(512 + sizeof(wchar_t), 0);  // zero-terminated however it is filled
  DEVPROPTYPE type = 0;
  // Each step runs only when the one before it worked. The detail call has no buffer, so an
  // insufficient-buffer error is its expected outcome; it is made for the device data the property
  // call needs.
  if (!SetupDiOpenDeviceInterfaceW(set, wide.c_str(), 0, &iface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    rc = -2;
  } else if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, &data) &&
             GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
    rc = -22;
  } else if (!SetupDiGetDevicePropertyW(set, &data, &DEVPKEY_Device_PDOName, &type, buf.data(), 512,
                                        nullptr, 0) ||
             type != DEVPROP_TYPE_STRING) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
    rc = -22;
  } else {
    *name = to_narrow(reinterpret_cast<const wchar_t*>(buf.data()));
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// Adds to the table without clearing it first.
int list_disks(NvmeDiskTable* table) {
  std::set<std::string> disks;
  int rc = list_disk_paths(&disks, false, true);
  if (rc < 0) {
    spdlog::error("Failed to list disks");
    return rc;
  }
  // The result is not used: a disk that cannot be described is left out, and the others are still
  // listed.
  for (const std::string& path : disks) NvmeDiskEntries(path, table);
  return 0;
}

}  // namespace tolva
