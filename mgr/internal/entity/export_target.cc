/*
 * Copies an export port's record and records its busy state in the entity and in its base alike.
 */
#include "mgr/internal/entity/export_target.h"

namespace tolvamgr::entity {

std::shared_ptr<ExportTargetEntity> ExportTargetEntity::Clone() const {
  return std::make_shared<ExportTargetEntity>(*this);
}

void ExportTargetEntity::AttachState(bool busy, uint64_t updatedAt) {
  Base.AttachState(busy, updatedAt);
  IsProgressing = busy;
  UpdatedAt = updatedAt;
}

}  // namespace tolvamgr::entity
