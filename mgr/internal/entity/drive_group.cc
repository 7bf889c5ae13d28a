/*
 * Copies and stamps drive-group records and answers questions from their state, id and member
 * links. The member lookups read PhysicalDrives and not PdUuids, so a group whose links are still
 * empty looks memberless to them.
 */
#include "mgr/internal/entity/drive_group.h"

#include <limits>

#include "mgr/internal/common/records.h"

namespace tolvamgr::entity {

std::shared_ptr<DriveGroupEntity> DriveGroupEntity::Clone() const {
  return std::make_shared<DriveGroupEntity>(*this);
}

void DriveGroupEntity::AttachState(bool busy, uint64_t updatedAt) {
  Base.AttachState(busy, updatedAt);
  IsProgressing = busy;
  UpdatedAt = updatedAt;
}

bool DriveGroupEntity::IsActive() const {
  switch (State) {
    case common::DGS_UNKNOWN:
    case common::DGS_OFFLINE:
    case common::DGS_FAILED:
    case common::DGS_RESCUE:
      return false;
    // A state not listed above counts as active, including one added to the enum later.
    default:
      return true;
  }
}

bool DriveGroupEntity::IsMdDrive() const {
  return Id == common::MdDg0;
}

uint64_t DriveGroupEntity::GetMinSectNum() const {
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  for (const PhysicalDriveRef& pd : PhysicalDrives) {
    // Null links are skipped; members of 900, 700 and 800 sectors give 700.
    if (pd && pd->SectorNum < smallest) smallest = pd->SectorNum;
  }
  return smallest;
}

common::Result<PhysicalDriveRef> DriveGroupEntity::GetPDByUUID(uint64_t uuid) const {
  for (const PhysicalDriveRef& pd : PhysicalDrives) {
    if (pd && pd->Uuid == uuid) return {pd, {}};
  }
  return {nullptr, common::NewError("resource not found")};
}

}  // namespace tolvamgr::entity
