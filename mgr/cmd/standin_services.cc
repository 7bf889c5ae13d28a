/*
 * Each constructor hands Init a name and a run function that lasts until its context ends. The
 * consistency check also publishes a queue while it runs, under a mutex so that ReceiveChan can be
 * called from other threads.
 */
#include "mgr/cmd/standin_services.h"

#include <utility>

namespace tolvamgr::cmd {

StandInService::StandInService(std::string name) {
  Init(std::move(name), [](const services::Context& ctx) { ctx.Wait(); });
}

StandInStatusCheck::StandInStatusCheck() {
  Init("StatusCheckService", [](const services::Context& ctx) { ctx.Wait(); });
}

StandInConsistencyCheck::StandInConsistencyCheck() {
  Init("ConsistencyCheckService", [this](const services::Context& ctx) { doRun(ctx); });
}

std::shared_ptr<notifier::ContentChan> StandInConsistencyCheck::ReceiveChan() {
  std::lock_guard<std::mutex> guard(mu_);
  return queue_;
}

void StandInConsistencyCheck::doRun(const services::Context& ctx) {
  auto queue = std::make_shared<notifier::ContentChan>(5);
  {
    std::lock_guard<std::mutex> guard(mu_);
    queue_ = queue;
  }
  while (services::Receive(*queue, ctx)) {
  }
  // From here ReceiveChan gives null; a caller's own pointer keeps the queue alive.
  std::lock_guard<std::mutex> guard(mu_);
  queue_ = nullptr;
}

}  // namespace tolvamgr::cmd
