// Hot plug in TolvaService: drives and disks that come and go while the
// engine runs. A returning drive is brought back, a vanished one given up;
// the configuration is saved and the GPU kernels are relaunched when a drive
// group's membership changed. The disk of a new virtual drive gets the
// one-time actions its creation asked for.

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/host/event_db.h"
#include "engine/host/kernel_drive_event.h"
#include "engine/host/nvme_capabilities.h"
#include "engine/host/pending_disk_actions.h"
#include "engine/host/service_state.h"
#include "engine/host/tolva_service.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/disk_attributes.h"
#include "engine/platform/kernel_requests.h"
#include "engine/platform/nvme_binding.h"
#include "engine/platform/volumes.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/nvme_pci_drive.h"
#include "engine/raid/physical_drive.h"
#include "engine/raid/virtual_drive.h"

namespace tolva {
namespace {

constexpr uint64_t kEventHotPlugged = 10009;
constexpr uint64_t kEventHotRemoved = 10010;
// In lower case because it is searched for in the lower-cased interface path.
constexpr char kVirtualDiskPath[] = "scsi#disk&ven_tolva&prod_virtual_drive";
// A local NVMe disk is listed in physical_drives under this prefix followed by its interface path.
constexpr char kBlockGuidPrefix[] = "tolva.blk:";
constexpr int kDiskKindFabric = 2;  // an NVMe-oF disk

std::string Lower(std::string text) {
  // The unsigned char parameter keeps bytes above 0x7f from reaching tolower as negative values,
  // which is undefined behaviour.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "\\.\PHYSICALDRIVEn" of the disk at the interface path, or empty text.
std::string DiskName(const std::string& path) {
  HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    spdlog::debug("Failed to open devpath[{}] LastError={}", path, GetLastError());
    return "";
  }
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                            sizeof(number), &returned, nullptr);
  // Read before CloseHandle, which may replace the thread's last error.
  DWORD error = GetLastError();
  CloseHandle(disk);
  if (!ok) {
    spdlog::debug("Failed to get drive number. LastError={}", error);
    return "";
  }
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
}

}  // namespace

// Dispatches a driver event under the gate mutex, which handle_pd_added and handle_pd_removed rely
// on, since they take no lock themselves. Both return true when the GPU kernels have to be
// relaunched, and the caller then kicks the GPU thread.
void TolvaService::HandleKernelDriveEvent(uint32_t type, const std::string& raw_nqn) {
  std::string nqn = Trim(raw_nqn);
  std::lock_guard lock(state_->gate.mutex());
  if (type != kCtlrEvent) spdlog::info("tolva event {} nqn {}", type, nqn);
  // An event that comes while the service is inactive is dropped, not queued.
  if (!state_->gate.service_active()) return;
  switch (type) {
    case kPdAdded:
      // Passing true marks the event as the driver's own: it is then ignored for a drive that is
      // not missing.
      if (handle_pd_added(nqn, true)) KickGpuThread(false);
      break;
    case kPdRemoved:
      if (handle_pd_removed(nqn)) KickGpuThread(false);
      break;
    case kPdReset:
      spdlog::debug("{}", "TolvaService::handle_pd_reset");
      break;
    case kPdError:
      spdlog::debug("{}", "TolvaService::handle_pd_error");
      break;
    default:
      break;
  }
}

void TolvaService::handle_nvme_subsys_added(const std::string& raw_nqn) {
  std::string nqn = Trim(raw_nqn);
  std::lock_guard lock(state_->gate.mutex());
  spdlog::debug("{}: {}", "TolvaService::handle_nvme_subsys_added", nqn);
  if (!state_->gate.service_active()) return;
  auto it = state_->physical_drives.find(nqn);
  // Only a drive already in the table with the PCI type is bound; other controllers are left as
  // they are.
  if (it == state_->physical_drives.end() || it->second->pd_type() != tvapi::PDT_NVME_PCI) return;
  auto* drive = dynamic_cast<NVMePCIDrive*>(it->second.get());
  if (drive == nullptr) return;
  // Sent before the bind, because the bind is what leads the driver to register the drive.
  if (drive->kmem()) ioctl_forcekmem_set(state_->kernel, nqn);
  // The product's driver registers the drive, which raises its PD_ADDED.
  // A self-encrypting drive is unlocked then, by its hot plug: while
  // Windows' driver serves it, the kernel channel cannot reach it.
  bind_nvme(nqn);
}

// Handles an arriving disk in two steps: first as the disk of a virtual drive, then as a physical
// drive. The second step runs whatever the first one found, and also when the disk could not be
// opened and its name is empty.
void TolvaService::handle_disk_added(const std::string& path) {
  spdlog::debug("{}: {}", "TolvaService::handle_disk_added", path);
  std::lock_guard lock(state_->gate.mutex());
  if (!state_->gate.service_active()) return;
  State& s = *state_;

  std::string disk_name = DiskName(path);
  std::string lower = Lower(path);
  if (!disk_name.empty() && lower.find(kVirtualDiskPath) != std::string::npos) {
    for (auto& [dg_id, group] : s.drive_groups) {
      bool readonly = group->flags() & (tvapi::DGF_READONLY | tvapi::DGF_RESCUE);
      for (auto& [vd_id, vd] : group->virtual_drives()) {
        // Refreshed before the path is used below, since the arrival may have given the virtual
        // drive a disk it did not have before.
        vd.refresh_disk_path();
        s.notifier->Notify({tvapi::TOLVA_VD});
        if (readonly) {
          // Whichever disk arrived: every disk of such a group stays read-only.
          if (set_disk_readonly(vd.get_disk_path(), true) != 0)
            spdlog::warn("Failed to set readonly {} of DG{}/VD{}", 1, dg_id, vd_id);
        } else if (vd.get_disk_path() == disk_name) {
          // Only the virtual drive whose path equals the new disk's name gets here, so one arrival
          // does not take the actions of other drives.
          RunPendingDiskActions(vd, disk_name);
        }
      }
    }
  }

  std::string identity;
  int kind = 0;
  // A negative result means the path gives no drive identity, and the physical-drive step is
  // skipped.
  if (parse_disk_path(path, &identity, &kind) >= 0) {
    spdlog::debug("event thread: guid '{}' ({}) added", identity, path);
    if (kind == kDiskKindNvme) {
      spdlog::debug("event thread: got local nvme disk added");
      std::string block_guid = kBlockGuidPrefix + path;
      // The table is searched with the path as it came, not lower-cased. An unlisted disk must
      // stop here: handle_pd_added would answer an unknown identity with an unbind.
      if (s.physical_drives.count(block_guid) == 0) {
        spdlog::debug("ignore nvme disk");
        return;
      }
      spdlog::debug("event thread: convert guid {} to {}", identity, block_guid);
      identity = block_guid;
    } else if (kind == kDiskKindFabric) {
      spdlog::debug("Ignore disk added event from NVMe-of disk");
      return;
    }
    // Passing false means a drive not yet marked missing is removed first and then plugged in
    // again.
    if (handle_pd_added(identity, false)) KickGpuThread(false);
  }
  spdlog::debug("{} exit", "TolvaService::handle_disk_added");
}

// Runs with the gate mutex held by handle_disk_added. The clean comes before write-back, and a
// clean refused by the check does not keep write-back from being enabled.
void TolvaService::RunPendingDiskActions(TolvaVirtualDrive& vd, const std::string& disk_name) {
  DiskActions actions = TakePendingDiskActions(vd.dg_id(), vd.vd_id());
  // A clean erases the disk: only a disk that is this drive's and carries
  // no volume is erased.
  if (actions.clean && DiskIsUnusedVirtualDrive(vd, disk_name)) CleanVirtualDisk(vd);
  if (actions.write_back) EnableDiskWriteBack(vd);
}

void TolvaService::handle_disk_removed(const std::string& path) {
  spdlog::debug("{}: {}", "TolvaService::handle_disk_removed", path);
  std::lock_guard lock(state_->gate.mutex());
  if (!state_->gate.service_active()) return;
  for (auto& [guid, drive] : state_->physical_drives) {
    // The table is keyed by identity, so the disk is found by comparing each drive's path; the
    // first match ends the search.
    if (drive->dev_path() != path) continue;
    if (drive->pd_type() == tvapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk removed event from NVMe-of disk");
      return;
    }
    // Copied: the handler may change the table's entry.
    std::string found = guid;
    if (handle_pd_removed(found)) KickGpuThread(false);
    spdlog::debug("event thread: guid '{}' ({}) got removed", found, path);
    return;
  }
  spdlog::debug("{} exit", "TolvaService::handle_disk_removed");
}

// Brings a configured drive back, with the gate mutex held by the caller. A missing drive is
// simply plugged in; one in another state is ignored or removed first, depending on from_kernel.
// For example, a disk event for an online drive of group 0 runs hot_removed, saves, then runs
// hot_plugged, and returns true even if that last step fails.
bool TolvaService::handle_pd_added(const std::string& guid, bool from_kernel) {
  State& s = *state_;
  spdlog::debug("{}", "TolvaService::handle_pd_added");
  auto it = s.physical_drives.find(guid);
  if (it == s.physical_drives.end()) {
    spdlog::debug("Got PD added event of unknown NVMe: {}", guid);
    unbind_nvme_by_nqn(guid);
    return false;
  }
  std::shared_ptr<TolvaPhysicalDrive> drive = it->second;
  bool relaunch = false;
  if (drive->state() != tvapi::PDS_MISSING) {
    if (from_kernel) {
      spdlog::debug("PD{}: ignore hotplug event in state {}", drive->pd_id(),
                    pd_state_to_string(drive->state()));
      return false;
    }
    spdlog::warn("PD{}: hotplugged while not removed previously; remove it first", drive->pd_id());
    int removed = drive->hot_removed();
    if (removed < 0) {
      spdlog::warn("PD {}: hot-remove failed: {}", drive->pd_id(), removed);
      return false;
    }
    spdlog::info("PD{} hot-removed", drive->pd_id());
    // Saved before the plug is tried, so that a failed plug still leaves the removal in the
    // configuration.
    UpdateDriveRecord(*drive);
    SaveConfigAndNotify();
    if (drive->dg_id() >= 0) {
      // The removal alone already changes the group's membership, so relaunch stays true through
      // the failure return below.
      s.pending_doorbell_clear.push_back(drive);
      relaunch = true;
    }
  }
  int plugged = drive->hot_plugged();
  if (plugged < 0) {
    spdlog::warn("PD{}: hotplug failed: {}", drive->pd_id(), plugged);
    return relaunch;
  }
  if (s.event_db)
    s.event_db->InsertEvent(kEventHotPlugged, {{"pd_id", std::to_string(drive->pd_id())}});
  // A negative group number means the drive belongs to no group: it is saved, and the GPU kernels
  // have nothing to pick up.
  if (drive->dg_id() < 0) {
    UpdateDriveRecord(*drive);
    SaveConfigAndNotify();
    return false;
  }
  TolvaDriveGroup* group = FindDriveGroup(drive->dg_id());
  if (group == nullptr) {
    // The group maps and the drives' records are kept consistent; a drive
    // naming no group is saved as a drive alone.
    UpdateDriveRecord(*drive);
    SaveConfigAndNotify();
    return relaunch;
  }
  if (group->state() == tvapi::DGS_RESYNC) {
    // The resynchronisation starts over with the drive back.
    group->set_sync_pos(0);
    group->set_position_hold(true);
  }
  // A drive that was removed first in this call is now in both lists, one entry for the old
  // doorbell and one for the new.
  s.pending_doorbell_setup.push_back(drive);
  // Comes after the position reset, so that the record is updated from the group's new state.
  UpdateGroupRecord(*group);
  SaveConfigAndNotify();
  return true;
}

// Gives up a drive that has gone, with the gate mutex held by the caller. The result is true only
// for a drive in a group: with dg_id -1 the removal is saved and false returned, with dg_id 2 the
// drive is also queued for doorbell clearing and true returned.
bool TolvaService::handle_pd_removed(const std::string& guid) {
  State& s = *state_;
  spdlog::debug("{}: guid '{}'", "TolvaService::handle_pd_removed", guid);
  auto it = s.physical_drives.find(guid);
  if (it == s.physical_drives.end()) return false;
  std::shared_ptr<TolvaPhysicalDrive> drive = it->second;
  // A second notice of the same removal ends here, so it records no second event and causes no
  // relaunch.
  if (drive->state() == tvapi::PDS_MISSING) {
    spdlog::warn("PD{}: already missing", drive->pd_id());
    return false;
  }
  int removed = drive->hot_removed();
  // On failure nothing has been recorded yet: the event, the drive's record and the saved
  // configuration stay as they were.
  if (removed < 0) {
    spdlog::warn("PD{}: hot-remove failed: {}", drive->pd_id(), removed);
    return false;
  }
  if (s.event_db)
    s.event_db->InsertEvent(kEventHotRemoved, {{"pd_id", std::to_string(drive->pd_id())}});
  UpdateDriveRecord(*drive);
  SaveConfigAndNotify();
  if (drive->dg_id() < 0) return false;
  s.pending_doorbell_clear.push_back(drive);
  return true;
}

}  // namespace tolva
