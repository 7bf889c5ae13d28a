/*
 * Copies a controller record, stamps its busy state in both places that hold it, and turns an
 * unreported reading into -1.
 */
#include "mgr/internal/entity/controller.h"

namespace tolvamgr::entity {

std::shared_ptr<ControllerEntity> ControllerEntity::Clone() const {
  return std::make_shared<ControllerEntity>(*this);
}

void ControllerEntity::AttachState(bool busy, uint64_t updatedAt) {
  Base.AttachState(busy, updatedAt);
  IsProgressing = busy;
  UpdatedAt = updatedAt;
}

int32_t ControllerEntity::GetFanSpeed() const {
  // A nonzero value counts even without support: 40 gives 40, 0 gives -1, and 0 with support gives
  // 0.
  if (FanSpeed != 0 || FanSupport) return static_cast<int32_t>(FanSpeed);
  return -1;
}

int32_t ControllerEntity::GetTemperature() const {
  if (Temperature != 0 || TempSupport) return static_cast<int32_t>(Temperature);
  return -1;
}

}  // namespace tolvamgr::entity
