// The physical drives of the last snapshot.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_PHYSICAL_DRIVE_STORE_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_PHYSICAL_DRIVE_STORE_H_

#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/quorvex/managed_resources.h"
#include "mgr/internal/raid/resource/keyed_store.h"

namespace tolvamgr::raid::resource {

// The model loses its padding blanks; the serial is kept as the engine gives it.
entity::PhysicalDriveRef parsePhysicalDrive(const quorvex::ManagedPhysicalDrive& record);

class PhysicalDriveStore
    : public KeyedStore<entity::PhysicalDriveEntity, quorvex::ManagedPhysicalDrive> {
 public:
  explicit PhysicalDriveStore(notifier::Notifier& notifier)
      : KeyedStore(notifier, common::TOLVA_PD, parsePhysicalDrive) {}
  common::Result<entity::PhysicalDriveRef> FindById(int32_t id) const { return findById(id); }
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_PHYSICAL_DRIVE_STORE_H_
