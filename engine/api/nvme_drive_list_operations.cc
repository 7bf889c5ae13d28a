/*
 * Lists the drives the engine could take by scanning the machine and dropping those in
 * system_drive_ids(). Both NVMe lists go through one shared filter and differ only in what they
 * copy into the reply, so for the same state they name the same namespaces. The SCSI list does its
 * own scan and keeps drives the engine already holds, marking them instead of leaving them out. A
 * scan that fails answers kInternal; one that finds nothing answers OK with an empty list.
 */
#include "engine/api/nvme_drive_list_operations.h"

#include <spdlog/spdlog.h>

#include "engine/platform/disk_query.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// Calls `take` for every namespace the engine could take, with the identity
// it would be created under, in controller and namespace order.
template <typename Take>
Status ForEachEligibleNamespace(DriveListService& service, const Take& take) {
  // Read once before the scan, so every namespace is tested against the same set.
  std::set<std::string> system_ids = service.system_drive_ids();
  NvmeDiskTable table;
  if (int result = list_disks(&table); result < 0) {
    std::string text = "Failed to get system NVMe device: " + std::to_string(result);
    spdlog::warn("ListNVMe: {}", text);
    return Status(StatusCode::kInternal, text);
  }
  for (const auto& [nqn, controller] : table.controllers) {
    const bool fabric = is_fabric(controller);
    // A PCIe controller is taken whole, so it is offered only while it has
    // a single namespace; a fabric namespace is taken by its WWID.
    if (!fabric && controller.namespaces.size() != 1) continue;
    // A fabric controller with three namespaces can yield three entries, each under its own WWID;
    // a PCIe one yields at most one, under the controller's `nqn`.
    for (const auto& [nsid, ns] : controller.namespaces) {
      const std::string& identity = fabric ? ns.wwid : nqn;
      if (system_ids.count(identity) != 0 || service.holds_drive(identity)) continue;
      take(identity, controller, ns);
    }
  }
  return Status();
}

}  // namespace

Status NvmeDriveListOperations::NVMeDriveList(const tvapi::NVMeDriveListRequest&,
                                              tvapi::NVMeDriveListReply* reply) {
  return ForEachEligibleNamespace(
      service_, [reply](const std::string& identity, const NvmeControllerRecord& controller,
                        const NvmeNamespaceEntry& ns) {
        tvapi::NVMeDrive* drive = reply->add_nvme_drives();
        drive->set_nqn(identity);
        drive->set_model(controller.model);
        drive->set_serial(controller.serial);
        drive->set_fw_rev(controller.firmware);
        drive->set_dev_path(ns.path);
        drive->set_capacity(ns.capacity);
        drive->set_nsid(static_cast<int32_t>(ns.nsid));
        drive->set_address(disk_info_first_name(controller));
        drive->set_numa_node(disk_info_first_index(controller));
        // A constant is enough, since the filter has already skipped the drives for which
        // holds_drive() is true.
        drive->set_binded(false);
      });
}

Status NvmeDriveListOperations::NVMeDriveListPath(const tvapi::NVMeDriveListPathRequest&,
                                                  tvapi::NVMeDriveListPathReply* reply) {
  return ForEachEligibleNamespace(
      service_, [reply](const std::string&, const NvmeControllerRecord&,
                        const NvmeNamespaceEntry& ns) { reply->add_nvme_paths(ns.path); });
}

Status NvmeDriveListOperations::SCSIDriveList(const tvapi::SCSIDriveListRequest&,
                                              tvapi::SCSIDriveListReply* reply) {
  std::set<std::string> system_ids = service_.system_drive_ids();
  std::set<std::string> paths;
  if (int result = list_disk_paths(&paths, /*product=*/false, /*nvme=*/false); result < 0) {
    std::string text = "Failed to get system SCSI device: " + std::to_string(result);
    spdlog::warn("SCSIDriveList: {}", text);
    return Status(StatusCode::kInternal, text);
  }
  for (const std::string& path : paths) {
    std::string wwid, model;
    uint64_t size = 0;
    bool backend = false;
    // A disk that cannot be queried is logged and skipped, so it does not cost the caller the rest
    // of the list; only a failed scan above ends the call.
    if (int result = scsi_get_dev_info(path, &wwid, &model, &size, &backend); result < 0) {
      spdlog::warn("Failed to get info of SCSI disk {}: {}", path, result);
      continue;
    }
    if (system_ids.count(wwid) != 0) continue;
    tvapi::SCSIDrive* drive = reply->add_scsi_drives();
    drive->set_wwid(wwid);
    drive->set_model(model);
    drive->set_dev_path(path);
    drive->set_capacity(size);
    // Held drives stay in this list, so the flag is looked up here, by the same WWID the reply
    // carries.
    drive->set_binded(service_.holds_drive(wwid));
  }
  return Status();
}

}  // namespace tolva
