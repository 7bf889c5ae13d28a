// In the management service, whatever runs for long is a service: a run function of its own
// plus a guard loop over its sub-services, which runs them as long as the service permits and
// cancels every one when it stops permitting. Services nest into a guard tree, and a parent's
// Run does not return before all of its sub-services' have.
#ifndef TOLVA_MGR_INTERNAL_SERVICES_SERVICE_BASE_H_
#define TOLVA_MGR_INTERNAL_SERVICES_SERVICE_BASE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/services/context.h"

namespace tolvamgr::services {

using RunFunc = std::function<void(const Context&)>;

// What a parent and the start-up use of a service.
class Service {
 public:
  virtual ~Service() = default;
  virtual void Init(std::string name, RunFunc runFunc) = 0;
  virtual bool IsRunning() const = 0;
  virtual std::string Name() const = 0;
  virtual void Register(std::shared_ptr<Service> sub) = 0;
  virtual void Run(const Context& ctx) = 0;
  virtual void SetShouldSubRun(bool run) = 0;
  virtual bool isGuarded() const = 0;
  virtual void setGuarded() = 0;
};

// The guard pass, the poll of SetShouldSubRun(false) and the limit of its wait.
struct ServiceTimings {
  std::chrono::steady_clock::duration guard_tick = std::chrono::seconds(1);
  std::chrono::steady_clock::duration stop_poll = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration stop_limit = std::chrono::seconds(30);
};

class ServiceBase : public Service {
 public:
  explicit ServiceBase(ServiceTimings timings = {}) : timings_(timings) {}

  void Init(std::string name, RunFunc runFunc) override;
  bool IsRunning() const override { return running_.load(); }
  std::string Name() const override { return name_; }
  // Panics "[Service:<own name>] service already guarded" when `sub` has a parent already.
  // Registration happens while the tree is built, before any Run.
  void Register(std::shared_ptr<Service> sub) override;
  // Runs the run function and the guard loop on tasks of their own until both have ended.
  // Panics "[Service:<name>] runFunc in invalid" without a run function and
  // "[Service:<name>] service already running" when Run is active already.
  void Run(const Context& ctx) override;
  // true returns at once; false waits until no sub-service runs, up to the stop limit.
  void SetShouldSubRun(bool run) override;
  bool isGuarded() const override { return guarded_.load(); }
  void setGuarded() override { guarded_.store(true); }

  void SetTimings(ServiceTimings timings) { timings_ = timings; }
  bool ShouldSubRun() const { return shouldSubRun_.load(); }

 private:
  void doGuard(const Context& ctx);
  bool AnySubRunning() const;

  std::string name_;
  std::atomic<bool> running_{false};
  RunFunc runFunc_;
  std::atomic<bool> guarded_{false};
  std::vector<std::shared_ptr<Service>> subServices_;
  std::atomic<bool> shouldSubRun_{false};
  ServiceTimings timings_;
};

}  // namespace tolvamgr::services

#endif  // TOLVA_MGR_INTERNAL_SERVICES_SERVICE_BASE_H_
