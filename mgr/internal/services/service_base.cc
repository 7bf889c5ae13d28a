#include "mgr/internal/services/service_base.h"

#include <thread>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/services/task_group.h"

namespace tolvamgr::services {

void ServiceBase::Init(std::string name, RunFunc runFunc) {
  name_ = std::move(name);
  runFunc_ = std::move(runFunc);
}

void ServiceBase::Register(std::shared_ptr<Service> sub) {
  if (sub->isGuarded())
    log::RaisePanic(log::Sprintf("[Service:%s] service already guarded", name_));
  sub->setGuarded();
  subServices_.push_back(std::move(sub));
}

void ServiceBase::Run(const Context& ctx) {
  if (!runFunc_) log::RaisePanic(log::Sprintf("[Service:%s] runFunc in invalid", name_));
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) {
    log::RaisePanic(log::Sprintf("[Service:%s] service already running", name_));
  }
  {
    TaskGroup tasks;
    tasks.Go([this, ctx] { doGuard(ctx); });
    tasks.Go([this, ctx] {
      runFunc_(ctx);
      shouldSubRun_.store(false);
    });
    tasks.Wait();
  }
  running_.store(false);
}

void ServiceBase::doGuard(const Context& ctx) {
  // The cancel handle of each child started since the last cancel-all, with a flag that is set
  // until that child's Run returns. Handles of children that ended by themselves are dropped
  // (using them would do nothing), so the list holds only live children.
  struct Started {
    CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> live;
  };
  std::vector<Started> cancels;
  // Per sub-service: the flag of its current task, so that a child whose Run has not yet
  // marked itself running is not started twice.
  std::vector<std::shared_ptr<std::atomic<bool>>> current(subServices_.size());
  TaskGroup children;
  Ticker ticker(timings_.guard_tick);
  for (;;) {
    if (ctx.WaitUntil(ticker.Next())) break;
    if (subServices_.empty()) continue;
    // Only the state seen at this tick counts.
    if (!running_.load() || !shouldSubRun_.load()) {
      for (const Started& started : cancels) started.cancel();
      cancels.clear();
      continue;
    }
    std::erase_if(cancels, [](const Started& started) { return !started.live->load(); });
    for (size_t i = 0; i < subServices_.size(); ++i) {
      const std::shared_ptr<Service>& sub = subServices_[i];
      if (sub->IsRunning() || (current[i] && current[i]->load())) continue;
      auto [child_ctx, cancel] = Context::WithCancel(ctx);
      auto live = std::make_shared<std::atomic<bool>>(true);
      cancels.push_back({cancel, live});
      current[i] = live;
      children.Go([this, sub, child_ctx, live] {
        log::Debugf("[%s] found sub-service(%s) not running, start it", name_, sub->Name());
        sub->Run(child_ctx);
        live->store(false);
      });
    }
  }
  // Every child's context derives from ours, which has ended: all of them have been told.
  children.Wait();
}

bool ServiceBase::AnySubRunning() const {
  for (const std::shared_ptr<Service>& sub : subServices_) {
    if (sub->IsRunning()) return true;
  }
  return false;
}

void ServiceBase::SetShouldSubRun(bool run) {
  shouldSubRun_.store(run);
  if (run) return;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timings_.stop_limit) {
    if (!AnySubRunning()) {
      log::Infof("[%s] all sub-services stopped", name_);
      return;
    }
    std::this_thread::sleep_for(timings_.stop_poll);
  }
  log::Errorf("[%s] reached timeout in waiting sub-services stop", name_);
}

}  // namespace tolvamgr::services
