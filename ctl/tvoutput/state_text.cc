/*
 * Builds the display texts for drive and drive group states from the engine's messages. The four
 * public getters unpack their message types into plain values and pass them to one of two shared
 * functions, so the summary and detail views of an object follow the same rules. Those functions
 * strip the enumeration prefix from the state name and add progress and status where the state
 * calls for them. Fields that do not apply stay empty.
 */
#include "ctl/tvoutput/state_text.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace tolvactl {

namespace {

// Lets a value that the enumeration does not know appear as its number instead of as blank text.
// The name function signals an unknown value with an empty string.
template <typename NameFn>
std::string EnumName(int value, NameFn name_of) {
  std::string name = name_of(value);
  return name.empty() ? std::to_string(value) : name;
}

StateText PhysicalDriveState(int state, int dg_state, uint64_t cur, uint64_t end, int32_t dg_id,
                             int32_t rebuilding_dg_id, const std::string& hotspare) {
  StateText text;
  text.state = TransformState(PhysicalDriveStateName(state));
  // Only a rebuilding drive gets progress and a status. It returns before the hotspare suffix is
  // added, so that suffix appears in the other states only.
  if (state == tvapi::PDS_REBUILD) {
    text.progress = ProgressPercent(static_cast<double>(cur), static_cast<double>(end));
    switch (dg_state) {
      case tvapi::DGS_RECOVERY:
        // The drive is being worked on only if its own group is the one now rebuilding; with group
        // 0 and rebuilding group 1 it is pending.
        text.status = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
        break;
      case tvapi::DGS_FAILED:
      case tvapi::DGS_RESCUE:
        text.status = "failed";
        break;
      case tvapi::DGS_RESYNC:
        text.status = "pending";
        break;
      // Any other group state, such as degraded, counts as a running rebuild.
      default:
        text.status = "in-progress";
    }
    return text;
  }
  if (!hotspare.empty()) text.state += " (HOTSPARE: " + hotspare + ")";
  return text;
}

StateText DriveGroupState(int state, uint64_t cur, uint64_t end, int32_t dg_id,
                          int32_t rebuilding_dg_id, bool cc_running, bool cc_error) {
  StateText text;
  text.state = TransformState(DriveGroupStateName(state));
  // Both flags give "OPTIMAL(cc!)", an error without a running check "OPTIMAL(!)", and neither
  // leaves the state bare.
  if (cc_running || cc_error) {
    text.state += "(";
    if (cc_running) text.state += "cc";
    if (cc_error) text.state += "!";
    text.state += ")";
  }
  std::string status = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
  // A recovering group shows a status but no percentage; initialisation and resync show both.
  // Every other state leaves both fields empty.
  if (state == tvapi::DGS_RECOVERY) {
    text.status = status;
  } else if (state == tvapi::DGS_INIT || state == tvapi::DGS_RESYNC) {
    text.progress = ProgressPercent(static_cast<double>(cur), static_cast<double>(end));
    text.status = status;
  }
  return text;
}

}  // namespace

std::string TransformState(const std::string& name) {
  // Cuts at the first underscore only, so later ones in the name survive. A numeric fallback such
  // as "77" has none and passes unchanged.
  size_t underscore = name.find('_');
  return underscore == std::string::npos ? name : name.substr(underscore + 1);
}

std::string PhysicalDriveStateName(int value) {
  // The validity test comes before the cast, so only declared values are looked up by name.
  return EnumName(value, [](int v) {
    return tvapi::PhysicalDriveState_IsValid(v)
               ? tvapi::PhysicalDriveState_Name(static_cast<tvapi::PhysicalDriveState>(v))
               : std::string();
  });
}

std::string DriveGroupStateName(int value) {
  return EnumName(value, [](int v) {
    return tvapi::DriveGroupState_IsValid(v)
               ? tvapi::DriveGroupState_Name(static_cast<tvapi::DriveGroupState>(v))
               : std::string();
  });
}

std::string DriveGroupModeName(int value) {
  return EnumName(value, [](int v) {
    return tvapi::DriveGroupMode_IsValid(v)
               ? tvapi::DriveGroupMode_Name(static_cast<tvapi::DriveGroupMode>(v))
               : std::string();
  });
}

std::string ProgressPercent(double current, double end) {
  // Floating-point division lets an end of zero through: 0 / 0 gives NaN and 1 / 0 infinity, both
  // given fixed texts below. Positions 1 and 3 give "33.33%".
  double value = current / end * 100;
  if (std::isnan(value)) return "NaN%";
  if (std::isinf(value)) return value > 0 ? "+Inf%" : "-Inf%";
  return fmt::format("{:2.2f}%", value);
}

StateText GetPDAState(const tvapi::PhysicalDriveInfo& pd) {
  return PhysicalDriveState(pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(),
                            pd.dg_id(), pd.rebuilding_dg_id(), pd.hotspare());
}

StateText GetPDIState(const tvapi::PhysicalDriveDetailInfo& pd) {
  return PhysicalDriveState(pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(),
                            pd.dg_id(), pd.rebuilding_dg_id(), pd.hotspare());
}

StateText GetDGAState(const tvapi::DriveGroupAbstract& dg) {
  return DriveGroupState(dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(),
                         dg.rebuilding_dg_id(), dg.cc_running(), dg.cc_error());
}

StateText GetDGIState(const tvapi::DriveGroupInfo& dg) {
  return DriveGroupState(dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(),
                         dg.rebuilding_dg_id(), dg.cc_running(), dg.cc_error());
}

}  // namespace tolvactl
