// A caller that changed the engine blocks on a waiter until the stores reflect the change. The
// waiter finishes when each type it waits for has had a successful pull, when its retries (or,
// in the timeout form, its time) run out, or when the orchestrator stops.
//
// The done flag is tested and set under the waiter's lock, so whichever of the pulls, the
// timer and the stop comes first, the waiter finishes once and closes its done signal once.
// The orchestrator's lock is always taken before a waiter's.
#ifndef TOLVA_MGR_INTERNAL_RAID_UPDATE_WAITER_H_
#define TOLVA_MGR_INTERNAL_RAID_UPDATE_WAITER_H_

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/extension/chan/signal.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::raid {

// What callers of the refresh operations see.
class ResultWaiter {
 public:
  virtual ~ResultWaiter() = default;
  // Raised at completion: Done()->Wait(ctx.Token(), ctx.Deadline()) is true once the waiter
  // has completed, false when ctx ended first.
  virtual std::shared_ptr<chan::Signal> Done() const = 0;
  // Blocks until completion; no error on success.
  virtual common::Error Result() = 0;
};

// What the orchestrator drives.
class ResourceUpdateWaiter : public ResultWaiter {
 public:
  virtual bool IsDone() const = 0;
  virtual void NotifyCancel() = 0;
  // Each gives whether the waiter is done afterwards.
  virtual bool NotifyFailed(const std::vector<common::ResourceType>& types) = 0;
  virtual bool NotifySuccess(const std::vector<common::ResourceType>& types) = 0;
};

class DefaultUpdateWaiter : public ResourceUpdateWaiter {
 public:
  // `types` may repeat; each is awaited once. A waiter without types completes at the first
  // successful pull that reaches it.
  DefaultUpdateWaiter(const std::vector<common::ResourceType>& types, int maxRetry);

  std::shared_ptr<chan::Signal> Done() const override { return doneCh_; }
  common::Error Result() override;
  bool IsDone() const override { return isDone_.load(); }
  void NotifyCancel() override;
  // One call counts one failure at most, however many awaited types it names; successes
  // of other types do not reset the count.
  bool NotifyFailed(const std::vector<common::ResourceType>& types) override;
  bool NotifySuccess(const std::vector<common::ResourceType>& types) override;

  int32_t TryNum() const { return tryNum_.load(); }
  // Completes with `result` unless already done; false when it was done.
  bool Complete(common::Error result);

 private:
  // "map[dg:true vd:false]", keys in ascending order.
  std::string FormatRtMap() const;

  const int maxRetry_;
  common::Error result_;
  std::atomic<int32_t> tryNum_{0};
  std::atomic<bool> isDone_{false};
  std::map<common::ResourceType, bool> rtMap_;
  mutable std::mutex mu_;
  std::shared_ptr<chan::Signal> doneCh_;
};

// Succeeds on the first pass that pulls every one of its types; fails with
// ErrExceedRetryLimit once `timeout` has gone by since its creation. Failed pulls count for
// nothing.
class TimeoutUpdateWaiter : public ResourceUpdateWaiter {
 public:
  TimeoutUpdateWaiter(std::chrono::steady_clock::duration timeout,
                      const std::vector<common::ResourceType>& types);
  std::shared_ptr<chan::Signal> Done() const override { return waiter_->Done(); }
  common::Error Result() override { return waiter_->Result(); }
  bool IsDone() const override { return waiter_->IsDone(); }
  void NotifyCancel() override { waiter_->NotifyCancel(); }
  bool NotifyFailed(const std::vector<common::ResourceType>& types) override {
    return waiter_->IsDone();
  }
  bool NotifySuccess(const std::vector<common::ResourceType>& types) override {
    return waiter_->NotifySuccess(types);
  }

 private:
  std::shared_ptr<DefaultUpdateWaiter> waiter_;
  // Stopped and joined first on destruction, which releases it without completing the waiter.
  std::jthread timer_;
};

std::shared_ptr<DefaultUpdateWaiter> NewDefaultUpdateWaiter(
    const std::vector<common::ResourceType>& types);
std::shared_ptr<TimeoutUpdateWaiter> NewTimeoutUpdateWaiter(
    std::chrono::steady_clock::duration timeout, const std::vector<common::ResourceType>& types);

}  // namespace tolvamgr::raid

#endif  // TOLVA_MGR_INTERNAL_RAID_UPDATE_WAITER_H_
