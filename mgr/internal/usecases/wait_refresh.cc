/*
 * Requests the refresh, then blocks on its waiter; a false WaitDone is taken as the context having
 * ended first.
 */
#include "mgr/internal/usecases/wait_refresh.h"

namespace tolvamgr::usecases {

common::Error waitRefresh(ResourceOrchestrator& orch, const services::Context& ctx,
                          const std::vector<common::ResourceType>& types) {
  auto [waiter, err] = orch.NotifyAndWaitRefresh(types);
  if (err) return err;
  if (!waiter->WaitDone(ctx)) return ctx.Err();
  return {};
}

}  // namespace tolvamgr::usecases
