// PhysicalDriveReplace: a new device takes the slot of a failed, offline or
// missing member, under the old member's id and uuid, and is rebuilt there.
//
// The old member leaves its group and the tables, but its object is kept
// whole until the new drive has been built and found in the drive table:
// only then is the old one torn down. When the new drive cannot be built the
// same old object goes back into the tables and its slot, still bound to its
// controller, so a failed replacement never leaves an empty drive behind.
// The file is written once, with the new member in its slot: until then it
// holds the configuration from before, which a failed replacement restores.

#include <memory>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/api/config_not_saved.h"
#include "engine/api/physical_drive_operations.h"
#include "engine/host/config_store.h"
#include "engine/host/drive_config_updates.h"
#include "engine/host/event_db.h"
#include "engine/host/nvme_capabilities.h"
#include "engine/platform/nvme_query.h"
#include "engine/platform/text.h"
#include "engine/platform/volumes.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/hotspare_pool.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

constexpr uint64_t kMetadataReserve = 64ull << 20;  // bytes kept at the end of an NVMe drive
constexpr uint64_t kFakeDriveSectors = 1ull << 31;

Status Refused(StatusCode code, const std::string& text) {
  spdlog::error("PDReplace: {}", text);
  return Status(code, text);
}

// The device the request names.
struct NewDevice {
  std::string item;  // as requested, trimmed
  std::string guid;
  std::string dev_path;
  int32_t pd_type = tvapi::PDT_UNKNOWN;
};

// What is read from the old drive once it has left its group.
struct OldDrive {
  std::shared_ptr<TolvaPhysicalDrive> object;
  std::string guid;
  int32_t pd_id = -1;
  uint32_t flags = 0;
  uint64_t uuid = 0;
  bool dblfwd = false;
};

class Replacement {
 public:
  Replacement(PhysicalDriveService& service, PhysicalDriveOperations& operations,
              const tvapi::PhysicalDriveReplaceRequest& request)
      : service_(service), operations_(operations), request_(request) {}

  Status Run() {
    new_.item = Trim(request_.new_dev());
    if (Status s = ResolveNewDevice(); !s.ok()) return s;
    if (!held_ && is_device_path(new_.dev_path) && disk_has_volume(new_.dev_path)) {
      const std::string text = "Device " + new_.guid + " is busy";
      spdlog::warn("PDReplace: {}", text);
      return Status(StatusCode::kFailedPrecondition, text);
    }
    if (Status s = FindOldDrive(); !s.ok()) return s;
    spdlog::info("PD{}: Replace with {}", request_.old_pd_id(), new_.item);
    if (Status s = CheckAgainstOld(); !s.ok()) return s;
    return Swap();
  }

 private:
  Status ResolveNewDevice() {
    if (is_device_path(new_.item)) {
      new_.dev_path = new_.item;
      int kind = 0;
      if (parse_disk_path(new_.item, &new_.guid, &kind) < 0)
        return Refused(StatusCode::kNotFound, "Not found device path " + new_.item);
      new_.pd_type = kind == kDiskKindNvme ? tvapi::PDT_NVME_PCI : tvapi::PDT_SCSI;
      return Status();
    }
    // A drive the engine holds has left the inbox driver's disks: without
    // this it would be answered as an unknown device, not as a created one.
    auto held = service_.physical_drives().find(new_.item);
    if (held != service_.physical_drives().end() && held->second) {
      new_.guid = new_.item;
      new_.dev_path = held->second->dev_path();
      new_.pd_type = held->second->pd_type();
      held_ = true;
      return Status();
    }
    if (service_.drive_os().list_disks(&disks_) != 0)
      return Refused(StatusCode::kUnavailable, "Failed to scan nvme root");
    disks_listed_ = true;
    new_.guid = new_.item;
    if (new_.item.empty() ||
        resolve_wwid(service_.drive_os(), new_.item, &new_.dev_path, &new_.pd_type, &disks_) < 0)
      return Refused(StatusCode::kNotFound, "Not found device guid " + new_.item);
    return Status();
  }

  Status FindOldDrive() {
    const std::string pd = "PD" + std::to_string(request_.old_pd_id());
    std::string guid;
    if (service_.config().GetPhysicalDriveGuid(request_.old_pd_id(), &guid) != 0)
      return Status(StatusCode::kNotFound, pd + " not found");
    auto found = service_.physical_drives().find(guid);
    if (found == service_.physical_drives().end() || !found->second)
      return Status(StatusCode::kNotFound, pd + " not in physical_drives");
    old_.object = found->second;
    old_.guid = guid;
    return Status();
  }

  // The checks that need the old drive, in the order callers rely on: the
  // kind before any size, the size before the old drive's state.
  Status CheckAgainstOld() {
    TolvaPhysicalDrive& old = *old_.object;
    const std::string old_pd = "PD" + std::to_string(old.pd_id());
    if (new_.pd_type != old.pd_type()) {
      return Refused(StatusCode::kUnavailable,
                     "New device " + new_.dev_path + " type " + pd_type_to_string(new_.pd_type) +
                         " not match " + old_pd + " type " + pd_type_to_string(old.pd_type()));
    }
    if (old.dg_id() < 0) {
      return Status(StatusCode::kFailedPrecondition,
                    "Cannot replace PD which is not in DG, please use \"delete\" command to "
                    "delete PD and \"create\" desired PD");
    }
    auto group = service_.drive_groups().find(old.dg_id());
    if (group == service_.drive_groups().end() || !group->second ||
        !is_dg_state_online(group->second->state())) {
      return Status(StatusCode::kFailedPrecondition,
                    "DG" + std::to_string(old.dg_id()) +
                        " not active; Replacing PD of it does not make sense.");
    }
    group_ = group->second;
    uint64_t sectors = 0;
    if (held_) {
      sectors = old.usable_sectors();  // refused below as already created
    } else if (Status s = UsableSectors(&sectors); !s.ok()) {
      return s;
    }
    const uint64_t required = group_->required_pd_sectors();
    if (sectors < required) {
      return Refused(StatusCode::kFailedPrecondition, new_.item + " is too small (" +
                                                          std::to_string(sectors) + " < " +
                                                          std::to_string(required) + ")");
    }
    if (service_.physical_drives().count(new_.guid) != 0)
      return Refused(StatusCode::kAlreadyExists,
                     "New device " + new_.item + " has already created");
    const int32_t state = old.state();
    if (state != tvapi::PDS_FAILED && state != tvapi::PDS_OFFLINE && state != tvapi::PDS_MISSING)
      return Status(StatusCode::kFailedPrecondition,
                    old_pd + " not in FAILED|OFFLINE|MISSING state");
    if (service_.system_drive_ids().count(new_.guid) != 0)
      return Refused(StatusCode::kFailedPrecondition,
                     "New device " + new_.item + " is used by rootfs.");
    return Status();
  }

  // The new device's usable size, counted in 512-byte sectors.
  Status UsableSectors(uint64_t* sectors) {
    switch (new_.pd_type) {
      case tvapi::PDT_NVME_PCI: {
        std::string nqn, model, serial, firmware, transport;
        uint64_t capacity = 0;
        NvmeCtrlLimits limits{};
        if (tolva_os_nvme_get_info(new_.dev_path, &nqn, &model, &serial, &firmware, &capacity,
                                   &transport, &limits) != 0)
          return Refused(StatusCode::kNotFound, "Failed to get info of " + new_.dev_path);
        if (std::string reason = CheckNvmeCapabilities(limits); !reason.empty())
          return Refused(StatusCode::kFailedPrecondition, "New device " + new_.item + " " + reason);
        // A device smaller than the metadata reserve has no usable space; it
        // must not wrap into a huge size that passes the check below.
        uint64_t usable = capacity;
        if (!(old_.object->flags() & tvapi::PDF_NO_METADATA))
          usable = capacity > kMetadataReserve ? capacity - kMetadataReserve : 0;
        *sectors = usable / 512;
        return Status();
      }
      case tvapi::PDT_NVME_FABRIC: {
        if (!disks_listed_ && service_.drive_os().list_disks(&disks_) != 0)
          return Refused(StatusCode::kUnavailable, "Failed to scan nvme root");
        disks_listed_ = true;
        auto wwid = disks_.wwids.find(new_.guid);
        if (wwid != disks_.wwids.end()) {
          auto subsystem = disks_.subsystems.find(wwid->second.nqn);
          if (subsystem != disks_.subsystems.end()) {
            auto ns = subsystem->second.namespaces.find(wwid->second.nsid);
            if (ns != subsystem->second.namespaces.end()) {
              *sectors = ns->second.size_bytes / 512;
              return Status();
            }
          }
        }
        return Refused(StatusCode::kNotFound, "Failed to find " + new_.dev_path);
      }
      case tvapi::PDT_SCSI:
      case tvapi::PDT_GENERIC_BLK: {
        uint64_t bytes = 0;
        if (service_.drive_os().get_device_size(new_.dev_path, &bytes) != 0)
          return Refused(StatusCode::kNotFound, "Failed to get size of " + new_.dev_path);
        *sectors = bytes / 512;
        return Status();
      }
      case tvapi::PDT_FAKE:
        *sectors = kFakeDriveSectors;
        return Status();
      default:
        return Refused(StatusCode::kFailedPrecondition,
                       "Unknown new device type " + pd_type_to_string(new_.pd_type));
    }
  }

  // Old member out, new drive in; the old member back when the new one
  // cannot be built.
  Status Swap() {
    // The file holds this until the replacement's one save; a failed
    // replacement puts the configuration back to it.
    const ConfigSnapshot original(service_.config());
    TolvaPhysicalDrive& old = *old_.object;
    const int32_t dg_id = group_->dg_id();
    const int slot = group_->remove_pd(old_.object);
    if (slot < 0) {
      const std::string text =
          "Failed to remove PD" + std::to_string(old.pd_id()) + " from DG" + std::to_string(dg_id);
      spdlog::error("DGReplace: {}", text);
      return Status(StatusCode::kNotFound, text);
    }
    old_.pd_id = old.pd_id();
    old_.flags = old.flags();
    old_.uuid = old.uuid();
    old_.dblfwd = old.dblfwd();
    DetachOld();

    Status created = CreateNew();
    if (!created.ok()) {
      Recover(static_cast<size_t>(slot), original);
      return created;
    }
    std::shared_ptr<TolvaPhysicalDrive> drive = service_.physical_drives()[new_.guid];
    group_->insert_pd(drive, static_cast<size_t>(slot));
    TolvaConfig& config = service_.config();
    config.UpdatePhysicalDrive(DriveUpdateOf(*drive));
    config.UpdateDriveGroup(GroupUpdateOf(*group_));
    const int saved = service_.save_config(original);
    service_.notify_changed();
    if (saved < 0) {
      // The new drive goes as it came, and the old member takes its slot back.
      group_->remove_pd(drive);
      service_.physical_drives().erase(new_.guid);
      TearDownPhysicalDrive(std::move(drive));
      Recover(static_cast<size_t>(slot), original);
      return ConfigNotSaved();
    }
    // The kernels take the new member in only once the file holds it.
    service_.prepare_before_launch(drive);
    service_.restart_gpu_kernels();
    if (TolvaEventDB* events = service_.event_db()) {
      events->InsertEvent(kEventPdCreated, {{"pd_id", std::to_string(drive->pd_id())}});
      events->InsertEvent(kEventPdDeleted, {{"pd_id", std::to_string(old_.pd_id)}});
    }
    // The old drive was kept whole until now; it carries no configuration
    // any more and its controller goes back to the inbox driver.
    TearDownPhysicalDrive(std::move(old_.object));
    spdlog::info("PD{}: Replace with {} successfully", old_.pd_id, new_.item);
    return Status();
  }

  // The bookkeeping half of the old drive's deletion: out of the hot-spare
  // pool, the configuration and the drive table. The object stays with us.
  void DetachOld() {
    TolvaConfig& config = service_.config();
    service_.hotspares().remove_pd(old_.guid);
    service_.hotspares().save(config.message().mutable_hotspares());
    config.RemovePhysicalDrive(old_.pd_id);
    service_.physical_drives().erase(old_.guid);
  }

  Status CreateNew() {
    tvapi::PhysicalDriveCreateParameter parameter;
    parameter.add_nvme_devs(new_.guid);
    parameter.add_pd_ids(old_.pd_id);
    parameter.set_door_bell_forward(old_.dblfwd);
    parameter.set_no_metadata(old_.flags & tvapi::PDF_NO_METADATA);
    parameter.set_uuid(old_.uuid);
    parameter.set_replace(true);
    parameter.set_restricted_size(0);
    tvapi::PhysicalDriveCreateReply reply;
    Status status = operations_.PhysicalDriveCreate(parameter, &reply);
    if (!status.ok() || reply.pds_size() == 0) {
      spdlog::error("PDReplace: Unexpected error to create PD with new device {}", new_.item);
      return status.ok() ? Status(StatusCode::kUnknown,
                                  "Cannot find new created PD" + std::to_string(old_.pd_id))
                         : status;
    }
    const tvapi::PhysicalDriveCreateResult& result = reply.pds(0);
    if (result.code() != 0) {
      spdlog::error("PDReplace: Failed to create PD with new device {}", new_.item);
      return Status(static_cast<StatusCode>(result.code()), result.error_message());
    }
    auto found = service_.physical_drives().find(new_.guid);
    if (found == service_.physical_drives().end() || !found->second) {
      const std::string text = "Cannot find new created PD" + std::to_string(old_.pd_id);
      spdlog::error("PDReplace: {}", text);
      // A record without a drive would hold the old id forever.
      service_.config().RemovePhysicalDrive(old_.pd_id);
      return Status(StatusCode::kUnknown, text);
    }
    return Status();
  }

  // The old drive object, untouched since it left, goes back into its slot,
  // and the configuration back to `original`, from before the replacement,
  // which the file still holds: the old record with its id, uuid and slot.
  void Recover(size_t slot, const ConfigSnapshot& original) {
    spdlog::warn("PDReplace: Replace failed, trying to recover previous PD {}", old_.guid);
    TolvaConfig& config = service_.config();
    config.Restore(original);
    std::shared_ptr<TolvaPhysicalDrive> old = old_.object;
    service_.physical_drives()[old_.guid] = old;
    group_->insert_pd(old, slot);
    // Back in the group the drive serves again only once it is marked good
    // or replaced anew: its flags are the ones it left with.
    config.UpdatePhysicalDrive(DriveUpdateOf(*old));
    config.UpdateDriveGroup(GroupUpdateOf(*group_));
    service_.save_config(original);
    service_.notify_changed();
  }

  PhysicalDriveService& service_;
  PhysicalDriveOperations& operations_;
  const tvapi::PhysicalDriveReplaceRequest& request_;
  NewDevice new_;
  OldDrive old_;
  std::shared_ptr<TolvaDriveGroup> group_;
  DiskList disks_;
  bool disks_listed_ = false;
  bool held_ = false;  // the new identifier names a drive of the table
};

}  // namespace

Status PhysicalDriveOperations::PhysicalDriveReplace(
    const tvapi::PhysicalDriveReplaceRequest& request,
    tvapi::PhysicalDriveReplaceReply* /*reply*/) {
  return Replacement(service_, *this, request).Run();
}

}  // namespace tolva
