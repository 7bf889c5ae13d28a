// PhysicalDriveEdit changes a single attribute of a single drive: the marker
// (offline, online, bad, good), its hot-spare role, or the pattern its slot
// LED locates it by. A refusal leaves everything as it was; a marker change
// that takes a member into or out of service relaunches the GPU kernels once.

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/api/config_not_saved.h"
#include "engine/api/echoed_text.h"
#include "engine/api/physical_drive_operations.h"
#include "engine/host/config_store.h"
#include "engine/host/drive_config_updates.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/hotspare_pool.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// set_marker's results.
constexpr int kMarkerInForce = -1;
constexpr int kStateUnchanged = 0;
constexpr int kBecameActive = 2;
constexpr int kStoppedActive = 3;

Status NotInValidState(const TolvaPhysicalDrive& drive) {
  return Status(StatusCode::kFailedPrecondition,
                "PD" + std::to_string(drive.pd_id()) +
                    " not in valid state: " + pd_state_to_string(drive.state()));
}

// The drive-group ids of a hot-spare list: pieces between ',' and ' ', each
// decimal, hexadecimal after "0x" or octal after a leading 0. Ids that name
// no drive group are logged and left out.
std::set<int32_t> HotspareGroups(const std::string& list, const DriveGroupTable& groups) {
  std::set<int32_t> ids;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(", ", start);
    if (end == std::string::npos) end = list.size();
    const std::string piece = list.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    errno = 0;
    char* rest = nullptr;
    long id = std::strtol(piece.c_str(), &rest, 0);
    if (errno != 0 || *rest != '\0' || id < INT32_MIN || id > INT32_MAX ||
        groups.count(static_cast<int32_t>(id)) == 0) {
      spdlog::warn("Invalid DG ID for hotspare: {}", piece);
      continue;
    }
    ids.insert(static_cast<int32_t>(id));
  }
  return ids;
}

class DriveEdit {
 public:
  DriveEdit(PhysicalDriveService& service, const tvapi::PhysicalDriveEditRequest& request)
      : service_(service), request_(request) {}

  Status Run() {
    spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", request_.pd_id(), request_.attr(),
                  request_.val());
    std::string guid;
    const std::string not_found = "PD" + std::to_string(request_.pd_id()) + " not found";
    if (service_.config().GetPhysicalDriveGuid(request_.pd_id(), &guid) != 0)
      return Status(StatusCode::kNotFound, not_found);
    auto found = service_.physical_drives().find(guid);
    if (found == service_.physical_drives().end() || !found->second)
      return Status(StatusCode::kNotFound, not_found);
    drive_ = found->second;
    if (request_.attr() == "marker") return Marker();
    if (request_.attr() == "hotspare") return Hotspare();
    if (request_.attr() == "locating") return Locating();
    return Status(StatusCode::kInvalidArgument,
                  "Unknown attribute: " + EchoedText(request_.attr()));
  }

 private:
  Status Marker() {
    const int32_t marker = pd_marker_from_string(request_.val());
    if (marker == tvapi::PDM_UNKNOWN) return Status(StatusCode::kInvalidArgument, "Unknown marker");
    TolvaConfig& config = service_.config();
    const ConfigSnapshot before(config);
    const uint32_t old_flags = drive_->flags();
    const uint64_t old_rebuild_pos = drive_->rebuild_pos();
    const int change = drive_->set_marker(marker);
    if (change == kMarkerInForce || change < 0) return NotInValidState(*drive_);
    auto group = service_.drive_groups().find(drive_->dg_id());
    if (change == kStateUnchanged || drive_->dg_id() < 0 ||
        group == service_.drive_groups().end()) {
      config.UpdatePhysicalDrive(DriveUpdateOf(*drive_));
      if (!Saved(before)) {
        drive_->restore_flags(old_flags, old_rebuild_pos);
        return ConfigNotSaved();
      }
      return Status();
    }
    TolvaDriveGroup& dg = *group->second;
    const uint64_t old_sync_pos = dg.sync_pos();
    const bool was_resyncing = dg.flags() & tvapi::DGF_RESYNC;
    if (change == kBecameActive && dg.state() == tvapi::DGS_RESYNC) {
      // The member missed writes while out: the pass starts over.
      dg.set_sync_pos(0);
      dg.add_flags(tvapi::DGF_RESYNC);
    }
    if (change == kBecameActive) config.UpdateDriveGroup(GroupUpdateOf(dg));
    config.UpdatePhysicalDrive(DriveUpdateOf(*drive_));
    // The kernels take the member in or out only once the file says so.
    if (!Saved(before)) {
      drive_->restore_flags(old_flags, old_rebuild_pos);
      dg.set_sync_pos(old_sync_pos);
      if (!was_resyncing) dg.clear_flags(tvapi::DGF_RESYNC);
      return ConfigNotSaved();
    }
    if (change == kBecameActive) {
      if (drive_->reset() == 0) service_.prepare_before_launch(drive_);
    } else if (change == kStoppedActive) {
      service_.clear_doorbell_after_stop(drive_);
    }
    service_.restart_gpu_kernels();
    return Status();
  }

  Status Hotspare() {
    const std::string& val = request_.val();
    const bool spare = drive_->flags() & tvapi::PDF_HOTSPARE;
    const int32_t state = drive_->state();
    const bool allowed = (spare && state != tvapi::PDS_UNCONFIGURED_BAD) ||
                         (spare && val == "none") ||
                         (!spare && state == tvapi::PDS_UNCONFIGURED_GOOD);
    if (!allowed) return NotInValidState(*drive_);
    std::set<int32_t> groups;
    if (val == "global") {
      groups = {kGlobalSpares};
    } else if (val != "none") {
      groups = HotspareGroups(val, service_.drive_groups());
      // Taking the drive out of the pool first would leave it no spare at
      // all, which the list did not ask for.
      if (groups.empty())
        return Status(StatusCode::kInvalidArgument, "No valid DG ID for hotspare");
    }
    HotsparePool& pool = service_.hotspares();
    std::set<int32_t> old_groups;
    const bool was_spare = pool.get_hotspare_dgs(drive_->guid(), &old_groups) == 0;
    TolvaConfig& config = service_.config();
    const ConfigSnapshot before(config);
    pool.remove_pd(drive_->guid());
    if (!groups.empty()) pool.add_hotspare(drive_, groups);
    pool.save(config.message().mutable_hotspares());
    config.UpdatePhysicalDrive(DriveUpdateOf(*drive_));
    if (!Saved(before)) {
      pool.remove_pd(drive_->guid());
      if (was_spare) pool.add_hotspare(drive_, old_groups);
      return ConfigNotSaved();
    }
    return Status();
  }

  Status Locating() {
    const std::string& val = request_.val();
    const std::shared_ptr<DriveLeds> leds = service_.drive_context().led_manager;
    if (val != "start" && val != "stop")
      return Status(StatusCode::kInvalidArgument, "Unknown value: " + EchoedText(val));
    const bool was_locating = drive_->flags() & tvapi::PDF_LOCATING;
    auto show = [&](bool locating) {
      if (locating) {
        if (leds) leds->locate(drive_->led_descriptor());
        drive_->add_flags(tvapi::PDF_LOCATING);
      } else {
        drive_->clear_flags(tvapi::PDF_LOCATING);
        if (leds) leds->set_led_by_pd_state(drive_->led_descriptor());
      }
    };
    spdlog::info("PD{}: {} locating", drive_->pd_id(), val == "start" ? "Start" : "Stop");
    const ConfigSnapshot before(service_.config());
    show(val == "start");
    service_.config().UpdatePhysicalDrive(DriveUpdateOf(*drive_));
    if (!Saved(before)) {
      show(was_locating);
      return ConfigNotSaved();
    }
    return Status();
  }

  // The save of the edit, announced whatever its outcome; false when the
  // file was not written and the configuration is back as `before`.
  bool Saved(const ConfigSnapshot& before) {
    const int result = service_.save_config(before);
    service_.notify_changed();
    return result == 0;
  }

  PhysicalDriveService& service_;
  const tvapi::PhysicalDriveEditRequest& request_;
  std::shared_ptr<TolvaPhysicalDrive> drive_;
};

}  // namespace

Status PhysicalDriveOperations::PhysicalDriveEdit(const tvapi::PhysicalDriveEditRequest& request,
                                                  tvapi::PhysicalDriveEditReply* /*reply*/) {
  return DriveEdit(service_, request).Run();
}

}  // namespace tolva
