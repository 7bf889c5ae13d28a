/*
 * Wraps the engine's physical drives as targets for configuration copies, skipping null entries. A
 * target shares ownership of its drive and asks it for state and flags at each call, so later
 * changes show through.
 */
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
    // The qualifier selects the free function; the bare name would find this method, which takes
    // no drive.
    return tolva::write_metadata_region(*drive_, index, buffer, length);
  }

 private:
  const std::shared_ptr<TolvaPhysicalDrive> drive_;
};

}  // namespace

ConfigDriveTable CopyTargetsOf(const PhysicalDriveTable& drives) {
  ConfigDriveTable table;
  for (const auto& [guid, drive] : drives)
    if (drive) table.emplace(guid, std::make_shared<CopyTarget>(drive));
  return table;
}

}  // namespace tolva
