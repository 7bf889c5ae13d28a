// What the runtime drives and drive groups write back into their records of
// the configuration: the fields each one owns, taken from the live object.

#ifndef TOLVA_ENGINE_HOST_DRIVE_CONFIG_UPDATES_H_
#define TOLVA_ENGINE_HOST_DRIVE_CONFIG_UPDATES_H_

#include <memory>
#include <vector>

#include "engine/host/config_store.h"

namespace tolva {

class TolvaDriveGroup;
class TolvaPhysicalDrive;

// Drive-group id, flags, rebuild position and time-out of `drive`.
PhysicalDriveUpdate DriveUpdateOf(const TolvaPhysicalDrive& drive);

// `drives` as the members of a new group, in member order.
std::vector<DriveGroupMember> GroupMembersOf(
    const std::vector<std::shared_ptr<TolvaPhysicalDrive>>& drives);

// Flags, rebuild speed, sync position and members of `group`.
DriveGroupUpdate GroupUpdateOf(const TolvaDriveGroup& group);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_DRIVE_CONFIG_UPDATES_H_
