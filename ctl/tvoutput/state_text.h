// The state texts of physical drives and drive groups: the state, a progress percentage and a
// status ("in-progress", "pending", "failed") where a rebuild or a sync runs.
#ifndef TOLVA_CTL_TVOUTPUT_STATE_TEXT_H_
#define TOLVA_CTL_TVOUTPUT_STATE_TEXT_H_

#include <string>

#include "tolvaapi_public.pb.h"

namespace tolvactl {

struct StateText {
  std::string state;
  std::string progress;
  std::string status;
};

// The part of an enumeration value's name after its first underscore ("PDS_ONLINE" gives
// "ONLINE"); a name without one is returned whole.
std::string TransformState(const std::string& name);

// The name of a value of the enumeration, or its number when the enumeration does not name it.
std::string PhysicalDriveStateName(int value);
std::string DriveGroupStateName(int value);
std::string DriveGroupModeName(int value);

// current / end * 100 with two decimals and a percent sign ("45.67%").
std::string ProgressPercent(double current, double end);

StateText GetPDAState(const tvapi::PhysicalDriveInfo& pd);
StateText GetPDIState(const tvapi::PhysicalDriveDetailInfo& pd);
StateText GetDGAState(const tvapi::DriveGroupAbstract& dg);
StateText GetDGIState(const tvapi::DriveGroupInfo& dg);

}  // namespace tolvactl

#endif  // TOLVA_CTL_TVOUTPUT_STATE_TEXT_H_
