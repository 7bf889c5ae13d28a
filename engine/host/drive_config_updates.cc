/*
 * Copies fields from live drive and group objects into plain update records. A group's record
 * holds one member per drive, and each member embeds the record DriveUpdateOf builds, so a field
 * added there reaches group updates as well.
 */
#include "engine/host/drive_config_updates.h"

#include "engine/raid/drive_group.h"
#include "engine/raid/physical_drive.h"

namespace tolva {

PhysicalDriveUpdate DriveUpdateOf(const TolvaPhysicalDrive& drive) {
  PhysicalDriveUpdate update;
  update.pd_id = drive.pd_id();
  update.dg_id = drive.dg_id();
  update.flags = drive.flags();
  update.rebuild_pos = drive.rebuild_pos();
  update.timeout_ms = drive.timeout_ms();
  return update;
}

std::vector<DriveGroupMember> GroupMembersOf(
    const std::vector<std::shared_ptr<TolvaPhysicalDrive>>& drives) {
  std::vector<DriveGroupMember> members;
  members.reserve(drives.size());
  // Each pointer must be non-null, as it is dereferenced unchecked. An empty list gives an empty
  // result, and the output keeps the input's order.
  for (const auto& drive : drives) {
    DriveGroupMember member;
    member.drive = DriveUpdateOf(*drive);
    member.guid = drive->guid();
    member.usable_sectors = drive->usable_sectors();
    member.backend_flag = drive->backend_flag();
    members.push_back(std::move(member));
  }
  return members;
}

DriveGroupUpdate GroupUpdateOf(const TolvaDriveGroup& group) {
  DriveGroupUpdate update;
  update.dg_id = group.dg_id();
  update.flags = group.flags();
  update.sync_pos = group.sync_pos();
  update.rebuild_speed = group.rebuild_speed();
  update.members = GroupMembersOf(group.members());
  return update;
}

}  // namespace tolva
