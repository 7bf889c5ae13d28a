/*
 * Copies a remote target's record, WWID list included, and hands its busy state to entity and base
 * alike.
 */
#include "mgr/internal/entity/remote_target.h"

namespace tolvamgr::entity {

std::shared_ptr<RemoteTargetEntity> RemoteTargetEntity::Clone() const {
  return std::make_shared<RemoteTargetEntity>(*this);
}

void RemoteTargetEntity::AttachState(bool busy, uint64_t updatedAt) {
  Base.AttachState(busy, updatedAt);
  IsProgressing = busy;
  UpdatedAt = updatedAt;
}

}  // namespace tolvamgr::entity
