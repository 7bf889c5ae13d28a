/*
 * Copies, marks and names the record of a virtual drive.
 */
#include "mgr/internal/entity/virtual_drive.h"

namespace tolvamgr::entity {

// The linked group, targets and drives are shared pointers: the copy refers to the same objects.
std::shared_ptr<VirtualDriveEntity> VirtualDriveEntity::Clone() const {
  return std::make_shared<VirtualDriveEntity>(*this);
}

void VirtualDriveEntity::AttachState(bool busy, uint64_t updatedAt) {
  Base.AttachState(busy, updatedAt);
  IsProgressing = busy;
  UpdatedAt = updatedAt;
}

bool VirtualDriveEntity::IsMdDrive() const {
  return DgId == common::MdDg0;
}

// DgId 2 with Id 0 gives "DG2VD1".
std::string VirtualDriveEntity::GetNS() const {
  return "DG" + std::to_string(DgId) + "VD" + std::to_string(Id + 1);
}

}  // namespace tolvamgr::entity
