#include "engine/host/config_records.h"

#include "engine/raid/drive_group.h"
#include "engine/raid/metadata_region.h"
#include "engine/raid/physical_drive.h"

namespace tolva {
namespace {

class CopyTarget : public ConfigCopyDrive {
 public:
  explicit CopyTarget(std::shared_ptr<TolvaPhysicalDrive> drive) : drive_(std::move(drive)) {}

  int32_t pd_id() const override { return drive_->pd_id(); }
  int32_t pd_type() const override { return drive_->pd_type(); }
  int32_t state() const override { return drive_->state(); }
  uint32_t flags() const override { return drive_->flags(); }
  int write_metadata_region(int index, const void* buffer, uint64_t length) override {
    return tolva::write_metadata_region(*drive_, index, buffer, length);
  }

 private:
  const std::shared_ptr<TolvaPhysicalDrive> drive_;
};

}  // namespace

PhysicalDriveUpdate DriveUpdateOf(const TolvaPhysicalDrive& drive) {
  PhysicalDriveUpdate update;
  update.pd_id = drive.pd_id();
  update.dg_id = drive.dg_id();
  update.flags = drive.flags();
  update.rebuild_pos = drive.rebuild_pos();
  update.timeout_ms = drive.timeout_ms();
  return update;
}

DriveGroupUpdate GroupUpdateOf(const TolvaDriveGroup& group) {
  DriveGroupUpdate update;
  update.dg_id = group.dg_id();
  update.flags = group.flags();
  update.sync_pos = group.sync_pos();
  update.rebuild_speed = group.rebuild_speed();
  for (const auto& member : group.members()) {
    DriveGroupMember entry;
    entry.drive = DriveUpdateOf(*member);
    entry.guid = member->guid();
    entry.usable_sectors = member->usable_sectors();
    entry.backend_flag = member->backend_flag();
    update.members.push_back(std::move(entry));
  }
  return update;
}

ConfigDriveTable CopyTargetsOf(const PhysicalDriveTable& drives) {
  ConfigDriveTable table;
  for (const auto& [guid, drive] : drives)
    if (drive) table.emplace(guid, std::make_shared<CopyTarget>(drive));
  return table;
}

}  // namespace tolva
