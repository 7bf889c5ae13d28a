/*
 * Copies consistency-check records deeply enough that changing a copy's tasks leaves the source
 * alone, and stamps the busy flag and time on a record.
 */
#include "mgr/internal/entity/consistency_check.h"

namespace tolvamgr::entity {

std::shared_ptr<ConsistencyCheckTask> ConsistencyCheckTask::Clone() const {
  return std::make_shared<ConsistencyCheckTask>(*this);
}

std::shared_ptr<ConsistencyCheckDetailEntity> ConsistencyCheckDetailEntity::Clone() const {
  auto copy = std::make_shared<ConsistencyCheckDetailEntity>(*this);
  // The member-wise copy shares the source's tasks; rebuild both maps over fresh clones.
  if (CurIdTasks) {
    CcTasksById byId;
    CcTasksByUuid byUuid;
    for (const auto& [id, task] : *CurIdTasks) {
      // A null task keeps its id entry but gets no uuid entry, having no CxUuid to be filed under.
      ConsistencyCheckTaskRef clone = task ? task->Clone() : nullptr;
      byId[id] = clone;
      if (clone) byUuid[clone->CxUuid] = clone;
    }
    copy->CurIdTasks = std::move(byId);
    copy->CurUuidTasks = std::move(byUuid);
  } else {
    copy->CurUuidTasks.reset();
  }
  return copy;
}

void ConsistencyCheckDetailEntity::AttachState(bool busy, uint64_t updatedAt) {
  // IsBusy() reads Base, so both pairs of fields are set together.
  Base.AttachState(busy, updatedAt);
  IsProgressing = busy;
  UpdatedAt = updatedAt;
}

}  // namespace tolvamgr::entity
