/*
 * Serves the drives' storage calls from free functions of the platform layer, for the most part
 * handing their result codes back unchanged. Many of those calls need the tolva:: prefix, since
 * inside a member function the bare name would find the member itself. More than forwarding
 * happens in list_disks, which reshapes a table, in the two self-encrypting-drive calls, which
 * build a device object per call, and in open_device_handle, which calls Windows directly. The
 * folder for block files is the only state and is fixed at construction, so no call here relies on
 * an earlier one having set something in this object.
 */
#include "engine/raid/platform_drive_os.h"

#include <windows.h>

#include <spdlog/spdlog.h>

#include <utility>

#include "engine/platform/disk_query.h"
#include "engine/platform/file_io.h"
#include "engine/platform/kernel_channel.h"
#include "engine/platform/nvme_binding.h"
#include "engine/platform/nvme_query.h"
#include "engine/raid/block_path_policy.h"
#include "engine/raid/opal_device.h"

namespace tolva {
namespace {

// The result of a failed self-encrypting-drive access.
constexpr int kSedFailed = -13;

// The namespace id under which `record` lists `wwid`; 0 when none does.
uint32_t NamespaceOfWwid(const NvmeControllerRecord& record, const std::string& wwid) {
  for (const auto& [nsid, ns] : record.namespaces) {
    if (ns.wwid == wwid) return nsid;
  }
  // NVMe namespace ids start at 1, so 0 cannot be mistaken for a real one.
  return 0;
}

}  // namespace

PlatformDriveOs::PlatformDriveOs(std::string block_file_dir)
    : block_file_dir_(std::move(block_file_dir)) {}

int PlatformDriveOs::find_nvme_path_by_nqn(const std::string& nqn, std::string* path, int mode) {
  // Any nonzero mode, negative ones included, becomes true. Without the prefix the bool would
  // convert back to int and the method would call itself without end.
  return tolva::find_nvme_path_by_nqn(nqn, path, mode != 0);
}

int PlatformDriveOs::bind_nvme(const std::string& nqn) {
  return tolva::bind_nvme(nqn);
}

// The controller is looked up afresh: the path a drive holds may still be
// the one it had under the system's driver.
int PlatformDriveOs::unbind_nvme(const std::string& nqn, const std::string&) {
  return unbind_nvme_by_nqn(nqn);
}

int PlatformDriveOs::get_slot_bdf_by_nqn(const std::string& nqn, uint64_t* bdf) {
  return tolva::get_slot_bdf_by_nqn(nqn, bdf, true);
}

int PlatformDriveOs::get_dev_bdf_by_nqn(const std::string& nqn, uint64_t* bdf) {
  int rc = get_pci_address_by_nqn(nqn, bdf, true);
  if (rc < 0) spdlog::error("Failed to get the PCI address of {}: {}", nqn, rc);
  return rc;
}

std::shared_ptr<TolvaHandle> PlatformDriveOs::open_device_handle(const std::string& path) {
  // OPEN_EXISTING never creates a file for a mistyped path, the share flags let others keep the
  // disk open for reading and writing, and flags of 0 give a handle for synchronous I/O.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // CreateFile reports failure as INVALID_HANDLE_VALUE, not as null, so a null test would let a
  // failed open through.
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile() {}: {}", path, GetLastError());
    return nullptr;
  }
  return wrap_handle(new TolvaWinHandle(h));
}

int PlatformDriveOs::nvme_identify(const std::string& path, uint64_t* caps) {
  return tolva::nvme_identify(path, caps);
}

int PlatformDriveOs::nvme_get_smart_log(const std::string& path, uint8_t page[512]) {
  return tolva::nvme_get_smart_log(path, page);
}

int PlatformDriveOs::nvme_get_vwc(const std::string& path, bool* enabled) {
  return tolva::nvme_get_vwc(path, enabled);
}

int PlatformDriveOs::nvme_set_vwc(const std::string& path, bool enable) {
  return tolva::nvme_set_vwc(path, enable);
}

int PlatformDriveOs::nvme_dealloc_path(const std::string& path) {
  return tolva::nvme_dealloc_path(path);
}

int PlatformDriveOs::get_device_numa_node(const std::string& path, int32_t* node) {
  // The platform call writes an int, hence the temporary. It is copied out whatever the result
  // code, so the caller reads -1 if a failed call left it alone.
  int value = -1;
  int rc = tolva::get_device_numa_node(path, &value);
  *node = value;
  return rc;
}

int PlatformDriveOs::list_disks(DiskList* list) {
  NvmeDiskTable table;
  int rc = tolva::list_disks(&table);
  // A failure returns before *list is reset, so the caller keeps its earlier contents.
  if (rc < 0) {
    spdlog::error("Failed to list disks");
    return rc;
  }
  *list = DiskList{};
  for (const auto& [nqn, record] : table.controllers) {
    DiskSubsystem& subsystem = list->subsystems[nqn];
    subsystem.model = record.model;
    // One transport is added per path, repeats included; the kind that keys the path is dropped.
    for (const auto& [kind, path] : record.paths) subsystem.transports.push_back(path.transport);
    for (const auto& [nsid, ns] : record.namespaces) {
      subsystem.namespaces[nsid] = {ns.path, ns.capacity};
    }
  }
  // Turns each WWID into the pair of subsystem and namespace id. If a controller lists namespace 1
  // with WWID A and namespace 2 with WWID B, the entry for B becomes {nqn, 2}. A WWID whose
  // controller is not in the table is kept, with id 0.
  for (const auto& [wwid, entry] : table.wwids) {
    auto record = table.controllers.find(entry.nqn);
    uint32_t nsid = record == table.controllers.end() ? 0 : NamespaceOfWwid(record->second, wwid);
    list->wwids[wwid] = {entry.nqn, nsid};
  }
  return 0;
}

int PlatformDriveOs::find_scsi_path_by_wwid(const std::string& wwid, std::string* path) {
  return find_scsi_disk_path_by_wwid(wwid, path);
}

int PlatformDriveOs::scsi_get_dev_info(const std::string& path, std::string* model, uint64_t* size,
                                       bool* backend) {
  std::string wwid;
  return tolva::scsi_get_dev_info(path, &wwid, model, size, backend);
}

int PlatformDriveOs::get_device_size(const std::string& path, uint64_t* size) {
  return tolva::get_device_size(path, size);
}

int PlatformDriveOs::raw_io(const std::string& path, void* buffer, uint64_t offset, uint64_t length,
                            bool read) {
  return tolva::raw_io(path, buffer, offset, length, read);
}

int PlatformDriveOs::get_pdo_name(const std::string& path, std::string* name) {
  return tolva::get_pdo_name(path, name);
}

bool PlatformDriveOs::block_path_allowed(const std::string& path) {
  return tolva::block_path_allowed(path, block_file_dir_);
}

int PlatformDriveOs::sed_discovery0(const KernelChannel& channel, uint32_t drive_id, bool* locked) {
  CTolvaOpalDevice device(channel, drive_id);
  uint32_t rc = device.Discovery0();
  if (rc != 0) {
    spdlog::error("Try SED Discovery0 failed({})", rc);
    return kSedFailed;
  }
  // `locked` may be null when only the success of the discovery matters; after a failure it is
  // left unwritten.
  if (locked != nullptr) *locked = device.IsLocked();
  return 0;
}

// The key is handed on and never logged.
int PlatformDriveOs::sed_unlock_global_range(const KernelChannel& channel, uint32_t drive_id,
                                             const std::string& key) {
  CTolvaOpalDevice device(channel, drive_id);
  uint32_t rc = device.Discovery0();
  if (rc != 0) {
    spdlog::error("Try SED Discovery0 failed({})", rc);
    return kSedFailed;
  }
  // The lock state is read only after a successful discovery. A drive that is not locked returns 0
  // here without using the key, so success does not show that the key was right.
  if (!device.IsLocked()) return 0;
  rc = device.UnlockGlobalRange(key.c_str());
  // The call's own result and the status of the last method are separate, and both must be 0 for
  // the unlock to count.
  if (rc != 0 || device.LastMethodStatus() != 0) {
    spdlog::error("UnlockGlobalRange failed({}) ({})", rc, device.LastMethodStatus());
    return kSedFailed;
  }
  return 0;
}

}  // namespace tolva
