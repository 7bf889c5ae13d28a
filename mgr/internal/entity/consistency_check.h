// The manager's record of the engine's consistency-check state: one record for the whole
// engine, with the current task of each controller.
#ifndef TOLVA_MGR_INTERNAL_ENTITY_CONSISTENCY_CHECK_H_
#define TOLVA_MGR_INTERNAL_ENTITY_CONSISTENCY_CHECK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/entity/base_entity.h"

namespace tolvamgr::entity {

struct ConsistencyCheckSubTask {
  uint64_t CurPos = 0;
  uint64_t EndPos = 0;
  uint64_t StartedEpoch = 0;
  uint64_t EndEpoch = 0;
  bool Aborted = false;
  int NrCcErrors = 0;
  int NrIcErrors = 0;
  uint32_t DgId = 0;
  uint64_t DgUuid = 0;

  ConsistencyCheckSubTask Clone() const { return *this; }
};

struct ConsistencyCheckTask {
  bool Running = false;
  bool Manual = false;
  int32_t CxId = 0;
  uint64_t CxUuid = 0;
  uint64_t StartedEpoch = 0;
  uint64_t EndEpoch = 0;
  common::ConsistencyCheckPolicy Policy = common::CCP_NONE;
  int CurIdx = 0;
  std::vector<ConsistencyCheckSubTask> SubTasks;

  std::shared_ptr<ConsistencyCheckTask> Clone() const;
};

using ConsistencyCheckTaskRef = std::shared_ptr<ConsistencyCheckTask>;
using CcTasksById = std::map<uint32_t, ConsistencyCheckTaskRef>;
using CcTasksByUuid = std::map<uint64_t, ConsistencyCheckTaskRef>;

struct ConsistencyCheckDetailEntity {
  BaseEntity Base;
  common::ConsistencyCheckScheduleMode ScheduleMode = common::CCS_OFF;
  uint64_t ScheduleBaseEpoch = 0;
  uint64_t NextScheduleEpoch = 0;
  common::ConsistencyCheckPolicy Policy = common::CCP_NONE;
  bool Running = false;
  uint64_t Uuid = 0;  // not filled
  // Both maps hold the same task objects. Absent maps (a record never built from a snapshot)
  // are a state of their own: they differ from empty maps, so the first snapshot after the
  // store is made always counts as a change.
  std::optional<CcTasksById> CurIdTasks;
  std::vector<uint32_t> ExcludedDgIds;
  std::optional<CcTasksByUuid> CurUuidTasks;
  std::vector<uint64_t> ExcludedDgUuids;
  bool IsProgressing = false;
  uint64_t UpdatedAt = 0;

  // Clones each task once and enters that clone in both maps (by id under the source's key,
  // by uuid under the task's CxUuid), so the copy's maps share tasks as the source's do.
  std::shared_ptr<ConsistencyCheckDetailEntity> Clone() const;
  void AttachState(bool busy, uint64_t updatedAt);
  bool IsBusy() const { return Base.IsBusy; }
};

using ConsistencyCheckDetailRef = std::shared_ptr<ConsistencyCheckDetailEntity>;

}  // namespace tolvamgr::entity

#endif  // TOLVA_MGR_INTERNAL_ENTITY_CONSISTENCY_CHECK_H_
