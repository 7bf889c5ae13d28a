// DriveGroupEdit changes a single attribute of a single drive group: the
// rebuild speed, the pattern the members' slot LEDs locate it by, rescue mode
// for a failed group, or forcing a failed group back into service. A refusal
// leaves everything as it was; the kernels are relaunched only when they must
// see the change.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/api/drive_group_operations.h"
#include "engine/host/config_store.h"
#include "engine/host/drive_config_updates.h"
#include "engine/raid/drive_environment.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Status Warned(StatusCode code, const std::string& text) {
  spdlog::warn("{}", text);
  return Status(code, text);
}

class GroupEdit {
 public:
  GroupEdit(DriveGroupService& service, const tvapi::DriveGroupEditRequest& request)
      : service_(service), request_(request) {}

  Status Run() {
    auto found = service_.group_map().find(request_.dg_id());
    if (found == service_.group_map().end() || !found->second) {
      const std::string text = "DG" + std::to_string(request_.dg_id()) + " not found";
      spdlog::warn("DriveGroupEdit: {}", text);
      return Status(StatusCode::kNotFound, text);
    }
    group_ = found->second;
    const std::string& attr = request_.attr();
    if (attr == "rebuild_speed") return RebuildSpeed();
    if (attr == "locating") return Locating();
    if (attr == "rescue_mode") return RescueMode();
    if (attr == "marker") return Marker();
    return Status(StatusCode::kInvalidArgument, "Unknown attribute: " + attr);
  }

 private:
  Status RebuildSpeed() {
    const std::string value = Lowered(request_.val());
    int32_t speed = 0;
    if (value == "low") {
      speed = tvapi::RBS_LOW;
    } else if (value == "normal") {
      speed = tvapi::RBS_NORMAL;
    } else if (value == "high") {
      speed = tvapi::RBS_HIGH;
    } else {
      return Warned(StatusCode::kInvalidArgument, "DriveGroupEdit: invalid speed value: " + value);
    }
    if (group_->rebuild_speed() == speed) {
      return Warned(StatusCode::kFailedPrecondition,
                    "DriveGroupEdit: rebuild_speed is already " + value);
    }
    if (group_->set_rebuild_speed(speed)) service_.restart_gpu_kernels();
    service_.config().UpdateDriveGroup(GroupUpdateOf(*group_));
    service_.save_config_and_notify();
    spdlog::info("DG{}: rebuild speed changed to {}", group_->dg_id(), value);
    return Status();
  }

  Status Locating() {
    const std::string& val = request_.val();
    const bool start = val == "start";
    if (!start && val != "stop")
      return Status(StatusCode::kInvalidArgument, "Unknown value: " + val);
    spdlog::info("DG{}: {} locating", group_->dg_id(), start ? "Start" : "Stop");
    const std::shared_ptr<DriveLeds> leds = service_.drive_leds();
    for (const DriveGroupService::Drive& member : group_->members()) {
      if (start) {
        if (leds) leds->locate(member->led_descriptor());
        member->add_flags(tvapi::PDF_LOCATING);
      } else {
        if (leds) leds->set_led_by_pd_state(member->led_descriptor());
        member->clear_flags(tvapi::PDF_LOCATING);
      }
      service_.config().UpdatePhysicalDrive(DriveUpdateOf(*member));
    }
    service_.save_config_and_notify();
    return Status();
  }

  Status RescueMode() {
    if (request_.val() != "on")
      return Status(StatusCode::kInvalidArgument, "Invalid value: " + request_.val());
    if (Status s = RequireFailed(); !s.ok()) return s;
    if (group_->flags() & tvapi::DGF_RESCUE) {
      return Status(StatusCode::kFailedPrecondition,
                    "DG" + std::to_string(group_->dg_id()) + " is already in rescue mode");
    }
    group_->add_flags(tvapi::DGF_RESCUE);
    return SaveAndRelaunch();
  }

  Status Marker() {
    // Only "forced_online" is a group marker: any other value is refused
    // rather than answered as a change that did not happen.
    if (request_.val() != "forced_online")
      return Status(StatusCode::kInvalidArgument, "Invalid value: " + request_.val());
    if (Status s = RequireFailed(); !s.ok()) return s;
    group_->clear_flags(tvapi::DGF_INCONSISTENT);
    return SaveAndRelaunch();
  }

  Status RequireFailed() const {
    if (group_->flags() & tvapi::DGF_INCONSISTENT) return Status();
    return Status(StatusCode::kFailedPrecondition,
                  "DG" + std::to_string(group_->dg_id()) + " is not in failed state");
  }

  Status SaveAndRelaunch() {
    // The staging record carries the new flags into the relaunch.
    group_->update_ipc_dg();
    service_.config().UpdateDriveGroup(GroupUpdateOf(*group_));
    service_.save_config_and_notify();
    service_.restart_gpu_kernels();
    return Status();
  }

  DriveGroupService& service_;
  const tvapi::DriveGroupEditRequest& request_;
  std::shared_ptr<TolvaDriveGroup> group_;
};

}  // namespace

Status DriveGroupOperations::DriveGroupEdit(const tvapi::DriveGroupEditRequest& request,
                                            tvapi::DriveGroupEditReply* /*reply*/) {
  return GroupEdit(service_, request).Run();
}

}  // namespace tolva
