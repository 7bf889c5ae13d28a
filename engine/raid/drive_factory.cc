// The factory of the drive kinds and the identifiers that name them.

#include <spdlog/spdlog.h>

#include "engine/raid/block_drives.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/nvme_pci_drive.h"

namespace tolva {
namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The NVMe forms: type and path of a subsystem's namespace.
int resolve_nvme(const DiskList& disks, const std::string& nqn, const uint32_t* nsid,
                 std::string* dev_path, int32_t* pd_type) {
  auto subsystem = disks.subsystems.find(nqn);
  if (subsystem == disks.subsystems.end() || subsystem->second.namespaces.empty()) return -2;
  const auto& namespaces = subsystem->second.namespaces;
  // Without a namespace id the lowest one is taken, as the map is ordered by id.
  auto ns = nsid ? namespaces.find(*nsid) : namespaces.begin();
  if (ns == namespaces.end()) return -2;
  const auto& transports = subsystem->second.transports;
  // One PCIe controller is enough: {"tcp", "pcie"} counts as a PCI drive.
  bool pcie = std::find(transports.begin(), transports.end(), "pcie") != transports.end();
  *pd_type = pcie ? tvapi::PDT_NVME_PCI : tvapi::PDT_NVME_FABRIC;
  *dev_path = ns->second.path;
  return 0;
}

// Builds the drive and starts it with event 0. A drive whose init() fails is returned all the
// same, without the log line, so a non-null result does not mean that the drive is up.
template <typename Drive>
std::shared_ptr<TolvaPhysicalDrive> create_block_kind(const DriveContext& context,
                                                      const tvapi::PhysicalDriveConfig& config) {
  auto drive = std::make_shared<Drive>(context, config);
  if (drive->init(0) == 0) {
    if (config.pd_type() == tvapi::PDT_GENERIC_BLK) {
      spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", drive->pd_id(),
                   drive->guid(), pd_state_to_string(drive->state()), drive->nrq(), drive->qlen(),
                   drive->usable_sectors());
    } else {
      spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", drive->pd_id(), drive->guid(),
                   pd_state_to_string(drive->state()), drive->nrq(), drive->qlen());
    }
  }
  return drive;
}

}  // namespace

std::shared_ptr<TolvaPhysicalDrive> create_physical_drive(
    const DriveContext& context, const tvapi::PhysicalDriveConfig& config) {
  // NVMePCIDrive and FakeDrive get no init() call here; the other three kinds go through
  // create_block_kind().
  switch (config.pd_type()) {
    case tvapi::PDT_NVME_PCI:
      return std::make_shared<NVMePCIDrive>(context, config);
    case tvapi::PDT_FAKE:
      return std::make_shared<FakeDrive>(context, config);
    case tvapi::PDT_NVME_FABRIC:
      return create_block_kind<NVMeFabricDrive>(context, config);
    case tvapi::PDT_SCSI:
      return create_block_kind<SCSIDrive>(context, config);
    case tvapi::PDT_GENERIC_BLK:
      return create_block_kind<BlockDeviceDrive>(context, config);
    // This includes PDT_NVME_FABRIC_NS, which resolve_wwid() can hand out, so callers must expect
    // null.
    default:
      return nullptr;
  }
}

// Tests first the prefixes that need no disk list; only an NQN or an identifier with no known
// prefix reaches the list.
int resolve_wwid(DriveOs& os, const std::string& identifier, std::string* dev_path,
                 int32_t* pd_type, const DiskList* disks) {
  // This form sets the type alone and leaves dev_path as it was.
  if (starts_with(identifier, "tolva.nvmeof:")) {
    *pd_type = tvapi::PDT_NVME_FABRIC_NS;
    return 0;
  }
  if (starts_with(identifier, "tolva.fake:")) {
    *pd_type = tvapi::PDT_FAKE;
    *dev_path = "tolvadev:fake";
    return 0;
  }
  // Only cuts off the 10-character prefix; whether the path is allowed is checked later, in
  // BlockDeviceDrive::init().
  if (starts_with(identifier, "tolva.blk:")) {
    *pd_type = tvapi::PDT_GENERIC_BLK;
    *dev_path = identifier.substr(10);
    return 0;
  }
  if (starts_with(identifier, "t10.") || starts_with(identifier, "naa.")) {
    *pd_type = tvapi::PDT_SCSI;
    return os.find_scsi_path_by_wwid(identifier, dev_path);
  }
  DiskList listed;
  // The local list is declared outside this block because disks may point to it until the function
  // returns.
  if (!disks) {
    if (int rc = os.list_disks(&listed); rc != 0) return rc;
    disks = &listed;
  }
  // No namespace id is given, so the first namespace stands for the subsystem; a failure is
  // returned without a log line.
  if (starts_with(identifier, "nqn."))
    return resolve_nvme(*disks, identifier, nullptr, dev_path, pd_type);
  auto wwid = disks->wwids.find(identifier);
  if (wwid == disks->wwids.end()) {
    spdlog::error("Cannot find the WWID: {}", identifier);
    return -2;
  }
  // The index may name a subsystem or namespace that the list lacks, which counts as not found.
  if (resolve_nvme(*disks, wwid->second.nqn, &wwid->second.nsid, dev_path, pd_type) != 0) {
    spdlog::error("Cannot find the WWID: {}", identifier);
    return -2;
  }
  return 0;
}

}  // namespace tolva
