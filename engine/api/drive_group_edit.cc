// DriveGroupEdit changes a single attribute of a single drive group: the
// rebuild speed, the pattern the members' slot LEDs locate it by, rescue mode
// for a failed group, or forcing a failed group back into service. A refusal
// leaves everything as it was; the kernels are relaunched only when they must
// see the change.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/api/config_not_saved.h"
#include "engine/api/drive_group_operations.h"
#include "engine/api/echoed_text.h"
#include "engine/host/config_store.h"
#include "engine/host/drive_config_updates.h"
#include "engine/raid/drive_environment.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// Folds only the ASCII letters A to Z, independent of locale; other bytes, including UTF-8
// sequences, pass through unchanged. "High" becomes "high".
std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The same text goes to the log and to the client, so callers put their own prefix into it.
Status Warned(StatusCode code, const std::string& text) {
  spdlog::warn("{}", text);
  return Status(code, text);
}

// Serves one request and keeps references to the service and the request, so it must not outlive
// the call. The handlers use group_ without a check; Run sets it before it picks one of them.
class GroupEdit {
 public:
  GroupEdit(DriveGroupService& service, const tvapi::DriveGroupEditRequest& request)
      : service_(service), request_(request) {}

  // Attribute names are matched exactly, case included. A map entry that holds a null group is
  // answered like a missing one, which is what lets the handlers dereference group_ freely.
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
    return Status(StatusCode::kInvalidArgument, "Unknown attribute: " + EchoedText(attr));
  }

 private:
  // Case is ignored for the value here, unlike in the other handlers. The speed is set on the live
  // group first, because the configuration record is built from the group; the old speed is kept
  // for the way back.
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
      return Warned(StatusCode::kInvalidArgument,
                    "DriveGroupEdit: invalid speed value: " + EchoedText(value));
    }
    // Asking for the current speed is refused, not answered as success, so nothing is saved or
    // relaunched for it.
    if (group_->rebuild_speed() == speed) {
      return Warned(StatusCode::kFailedPrecondition,
                    "DriveGroupEdit: rebuild_speed is already " + value);
    }
    const int32_t old_speed = group_->rebuild_speed();
    const ConfigSnapshot before(service_.config());
    // The setter reports whether the kernels need a relaunch. That waits until the save has
    // succeeded, so a failed save only has to put the old speed back.
    const bool relaunch = group_->set_rebuild_speed(speed);
    service_.config().UpdateDriveGroup(GroupUpdateOf(*group_));
    if (service_.save_config_and_notify(before) < 0) {
      group_->set_rebuild_speed(old_speed);
      return ConfigNotSaved();
    }
    if (relaunch) service_.restart_gpu_kernels();
    spdlog::info("DG{}: rebuild speed changed to {}", group_->dg_id(), value);
    return Status();
  }

  // Changes the LEDs, the member flags and the configuration, with no kernel relaunch. Without an
  // LED controller the flags are still changed and saved.
  Status Locating() {
    const std::string& val = request_.val();
    const bool start = val == "start";
    if (!start && val != "stop")
      return Status(StatusCode::kInvalidArgument, "Unknown value: " + EchoedText(val));
    spdlog::info("DG{}: {} locating", group_->dg_id(), start ? "Start" : "Stop");
    const std::shared_ptr<DriveLeds> leds = service_.drive_leds();
    auto show = [&](const DriveGroupService::Drive& member, bool locating) {
      if (locating) {
        if (leds) leds->locate(member->led_descriptor());
        member->add_flags(tvapi::PDF_LOCATING);
      } else {
        if (leds) leds->set_led_by_pd_state(member->led_descriptor());
        member->clear_flags(tvapi::PDF_LOCATING);
      }
    };
    const ConfigSnapshot before(service_.config());
    // Filled in member order and read back by index after a failed save. If the first member was
    // locating and the second was not, a failed "start" leaves the first locating and returns the
    // second's LED to its drive state.
    std::vector<bool> was_locating;
    for (const DriveGroupService::Drive& member : group_->members()) {
      was_locating.push_back(member->flags() & tvapi::PDF_LOCATING);
      show(member, start);
      service_.config().UpdatePhysicalDrive(DriveUpdateOf(*member));
    }
    if (service_.save_config_and_notify(before) < 0) {
      for (size_t i = 0; i < was_locating.size(); ++i) show(group_->members()[i], was_locating[i]);
      return ConfigNotSaved();
    }
    return Status();
  }

  // "on" is the one accepted value, so this attribute can enter rescue mode but not leave it.
  Status RescueMode() {
    if (request_.val() != "on")
      return Status(StatusCode::kInvalidArgument, "Invalid value: " + request_.val());
    if (Status s = RequireFailed(); !s.ok()) return s;
    if (group_->flags() & tvapi::DGF_RESCUE) {
      return Status(StatusCode::kFailedPrecondition,
                    "DG" + std::to_string(group_->dg_id()) + " is already in rescue mode");
    }
    // Set before SaveAndRelaunch, which copies the group's current flags into both the staging
    // record and the configuration.
    group_->add_flags(tvapi::DGF_RESCUE);
    return SaveAndRelaunch([this] { group_->clear_flags(tvapi::DGF_RESCUE); });
  }

  // Clearing the inconsistent flag is the whole of the forcing. The same flag is what
  // RequireFailed tests, so repeating the request is refused unless the group has failed again.
  Status Marker() {
    // Only "forced_online" is a group marker: any other value is refused
    // rather than answered as a change that did not happen.
    if (request_.val() != "forced_online")
      return Status(StatusCode::kInvalidArgument, "Invalid value: " + request_.val());
    if (Status s = RequireFailed(); !s.ok()) return s;
    group_->clear_flags(tvapi::DGF_INCONSISTENT);
    return SaveAndRelaunch([this] { group_->add_flags(tvapi::DGF_INCONSISTENT); });
  }

  // Failure is judged by the inconsistent flag, not by the group's state().
  Status RequireFailed() const {
    if (group_->flags() & tvapi::DGF_INCONSISTENT) return Status();
    return Status(StatusCode::kFailedPrecondition,
                  "DG" + std::to_string(group_->dg_id()) + " is not in failed state");
  }

  // `take_back` puts the group's flags back as they were before the edit.
  Status SaveAndRelaunch(const std::function<void()>& take_back) {
    // The caller has already changed the live group, but the configuration still holds the old
    // record until UpdateDriveGroup below, so this snapshot shows the time before the edit.
    const ConfigSnapshot before(service_.config());
    // The staging record carries the new flags into the relaunch.
    group_->update_ipc_dg();
    service_.config().UpdateDriveGroup(GroupUpdateOf(*group_));
    if (service_.save_config_and_notify(before) < 0) {
      take_back();
      // The staging record was already overwritten with the new flags, so it is written again from
      // the restored group; otherwise a later relaunch could pick up the refused edit.
      group_->update_ipc_dg();
      return ConfigNotSaved();
    }
    service_.restart_gpu_kernels();
    return Status();
  }

  DriveGroupService& service_;
  const tvapi::DriveGroupEditRequest& request_;
  std::shared_ptr<TolvaDriveGroup> group_;
};

}  // namespace

// The reply stays empty; the outcome is in the status alone.
Status DriveGroupOperations::DriveGroupEdit(const tvapi::DriveGroupEditRequest& request,
                                            tvapi::DriveGroupEditReply* /*reply*/) {
  return GroupEdit(service_, request).Run();
}

}  // namespace tolva
