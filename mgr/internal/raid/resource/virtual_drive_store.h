// The virtual drives of the last snapshot; sizes stay in the engine's blocks.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_VIRTUAL_DRIVE_STORE_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_VIRTUAL_DRIVE_STORE_H_

#include <string_view>

#include "mgr/internal/entity/virtual_drive.h"
#include "mgr/internal/quorvex/managed_resources.h"
#include "mgr/internal/raid/resource/keyed_store.h"

namespace tolvamgr::raid::resource {

// The engine's value may carry words after the path; the path is its first word.
std::string firstWord(std::string_view devPath);
// The progress value without its fraction; NaN is 0 and values beyond int's range stop at
// its ends, where a plain conversion would be undefined.
int truncateSyncStatus(float value);
entity::VirtualDriveRef parseVirtualDrive(const quorvex::ManagedVirtualDrive& record);

class VirtualDriveStore
    : public KeyedStore<entity::VirtualDriveEntity, quorvex::ManagedVirtualDrive> {
 public:
  explicit VirtualDriveStore(notifier::Notifier& notifier)
      : KeyedStore(notifier, common::TOLVA_VD, parseVirtualDrive) {}
  common::Result<entity::VirtualDriveRef> FindById(int32_t id) const { return findById(id); }
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_VIRTUAL_DRIVE_STORE_H_
