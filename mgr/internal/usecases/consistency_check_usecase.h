// Reads and changes of the engine's consistency-check settings and runs. The check state has
// one busy mark: policy, schedule, manual start and stop exclude each other; the excluded list
// marks only the groups it names.
#ifndef TOLVA_MGR_INTERNAL_USECASES_CONSISTENCY_CHECK_USECASE_H_
#define TOLVA_MGR_INTERNAL_USECASES_CONSISTENCY_CHECK_USECASE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/consistency_check.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/usecases/busy_marks.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

class ConsistencyCheckUsecase {
 public:
  explicit ConsistencyCheckUsecase(std::shared_ptr<ResourceOrchestrator> orch);

  entity::ConsistencyCheckDetailRef GetInfo() const;

  common::Error SetExcludedDgs(const services::Context& ctx, const std::vector<uint64_t>& dgUuids);
  common::Error SetPolicy(const services::Context& ctx, common::ConsistencyCheckPolicy policy);
  common::Error SetSchedule(const services::Context& ctx, common::ConsistencyCheckScheduleMode mode,
                            uint64_t epoch);
  common::Error StartManualTask(const services::Context& ctx, const std::vector<uint64_t>& dgUuids,
                                common::ConsistencyCheckPolicy policy);
  common::Error StopCurrentTask(const services::Context& ctx);

 private:
  // Finds and marks each group in order; their ids in the same order.
  common::Result<std::vector<int>> markGroups(BusyMarks& marks,
                                              const std::vector<uint64_t>& dgUuids);

  std::shared_ptr<ResourceOrchestrator> orch;
  std::shared_ptr<quorvex::TolvaAPIClient> client;
  std::shared_ptr<ConsistencyCheckStore> ccStore;
  std::shared_ptr<DriveGroupStore> dgStore;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_CONSISTENCY_CHECK_USECASE_H_
