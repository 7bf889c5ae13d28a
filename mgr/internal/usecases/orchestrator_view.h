// The use cases' view of the process's resources orchestrator: its stores seen through the
// use cases' store interfaces, its waiters as refreshes one can wait for under a token.
#ifndef TOLVA_MGR_INTERNAL_USECASES_ORCHESTRATOR_VIEW_H_
#define TOLVA_MGR_INTERNAL_USECASES_ORCHESTRATOR_VIEW_H_

#include <memory>

#include "mgr/internal/raid/resources_orchestrator.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

std::shared_ptr<ResourceOrchestrator> NewResourceOrchestrator(
    std::shared_ptr<raid::ResourcesOrchestrator> orch);

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_ORCHESTRATOR_VIEW_H_
