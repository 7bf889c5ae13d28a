// The task actions that start, stop and configure the consistency check. They look nothing
// up: their events carry only what the call changed, or "error".
#ifndef TOLVA_MGR_INTERNAL_TASK_CONSISTENCY_CHECK_ACTIONS_H_
#define TOLVA_MGR_INTERNAL_TASK_CONSISTENCY_CHECK_ACTIONS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/task/task.h"
#include "mgr/internal/task/usecase_views.h"

namespace tolvamgr::task {

using CcUsecaseRef = std::shared_ptr<ConsistencyCheckUsecase>;

std::shared_ptr<taskAction> StartConsistencyCheckManualTask(std::vector<uint64_t> dgUuids,
                                                            common::ConsistencyCheckPolicy policy,
                                                            CcUsecaseRef ccUsecase);
std::shared_ptr<taskAction> StopConsistencyCheckCurrentTask(CcUsecaseRef ccUsecase);
std::shared_ptr<taskAction> SetConsistencyCheckSchedule(common::ConsistencyCheckScheduleMode mode,
                                                        uint64_t baseEpoch, CcUsecaseRef ccUsecase);
std::shared_ptr<taskAction> SetConsistencyCheckPolicy(common::ConsistencyCheckPolicy policy,
                                                      CcUsecaseRef ccUsecase);
std::shared_ptr<taskAction> SetConsistencyCheckExcludedDgs(std::vector<uint64_t> dgUuids,
                                                           CcUsecaseRef ccUsecase);
// Policy, excluded groups, then the schedule, each with its own event, stopping at the first
// failure. A specific-time schedule turns the engine's own schedule off: the manager starts
// that check itself, from what `setter` stores.
std::shared_ptr<taskAction> SetConsistencyCheckSetting(
    std::shared_ptr<SpecificTimeScheduleSetter> setter, common::ConsistencyCheckScheduleMode mode,
    uint64_t baseEpoch, common::ConsistencyCheckPolicy policy, std::vector<uint64_t> dgUuids,
    CcUsecaseRef ccUsecase);

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_CONSISTENCY_CHECK_ACTIONS_H_
