// How every change finishes: the orchestrator refreshes the kinds the change touched, and the
// caller waits for that refresh or for its own token to end, whichever is first.
#ifndef TOLVA_MGR_INTERNAL_USECASES_WAIT_REFRESH_H_
#define TOLVA_MGR_INTERNAL_USECASES_WAIT_REFRESH_H_

#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

// The orchestrator's refusal, the token's error when it ends first, else none. How the refresh
// ended is not read: one that was given up (a stopped orchestrator, the retry limit) still ends
// the wait, since the engine has made the change by then.
common::Error waitRefresh(ResourceOrchestrator& orch, const services::Context& ctx,
                          const std::vector<common::ResourceType>& types);

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_WAIT_REFRESH_H_
