// The drive groups of the last snapshot, sizes turned into bytes.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_DRIVE_GROUP_STORE_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_DRIVE_GROUP_STORE_H_

#include <string_view>

#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/quorvex/managed_resources.h"
#include "mgr/internal/raid/resource/keyed_store.h"

namespace tolvamgr::raid::resource {

// A speed name in any case; anything else (the empty text too) is 0.
common::DriveGroupSpeedMode getDGRebuildSpeed(std::string_view text);
// The group that stands for an imported MD array carries no speeds, flags or background
// state of its own.
bool isMdDriveGroup(int32_t id);
entity::DriveGroupRef parseDg(const quorvex::ManagedDriveGroup& record);
entity::DriveGroupRef parseMdDg(const quorvex::ManagedDriveGroup& record);
entity::DriveGroupRef parseDriveGroup(const quorvex::ManagedDriveGroup& record);

class DriveGroupStore : public KeyedStore<entity::DriveGroupEntity, quorvex::ManagedDriveGroup> {
 public:
  explicit DriveGroupStore(notifier::Notifier& notifier)
      : KeyedStore(notifier, common::TOLVA_DG, parseDriveGroup) {}
  common::Result<entity::DriveGroupRef> FindById(int32_t id) const { return findById(id); }
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_DRIVE_GROUP_STORE_H_
