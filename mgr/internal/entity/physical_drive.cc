/*
 * Answers yes-or-no questions about a drive from the fields already in its record, without asking
 * the engine, and copies or marks that record.
 */
#include "mgr/internal/entity/physical_drive.h"

namespace tolvamgr::entity {

std::shared_ptr<PhysicalDriveEntity> PhysicalDriveEntity::Clone() const {
  return std::make_shared<PhysicalDriveEntity>(*this);
}

void PhysicalDriveEntity::AttachState(bool busy, uint64_t updatedAt) {
  Base.AttachState(busy, updatedAt);
  IsProgressing = busy;
  UpdatedAt = updatedAt;
}

// Overlaps IsUnconfigured: an unconfigured good drive satisfies both, an unconfigured bad one only
// the latter.
bool PhysicalDriveEntity::IsHealthy() const {
  return State == common::PDS_ONLINE || State == common::PDS_UNCONFIGURED_GOOD;
}

bool PhysicalDriveEntity::IsUnconfigured() const {
  return State == common::PDS_UNCONFIGURED_GOOD || State == common::PDS_UNCONFIGURED_BAD;
}

// Dedicated spares count too: one listed group is enough without the global flag.
bool PhysicalDriveEntity::IsHotspare() const {
  return GlobalHotspare || !HotspareDgUuids.empty();
}

bool PhysicalDriveEntity::IsMdDrive() const {
  return Id == common::MdPd0 || Id == common::MdPd1;
}

bool PhysicalDriveEntity::IsNVMeDrive() const {
  return Type == common::PDT_NVME_PCI || Type == common::PDT_NVME_FABRIC;
}

bool PhysicalDriveEntity::IsSCSIDrice() const {
  return Type == common::PDT_SCSI;
}

}  // namespace tolvamgr::entity
