/*
 * Records which awaited types have been pulled and turns pull outcomes into one final result.
 * Success and failure notices, cancellation and the timer all finish through Complete, which
 * stores the first result and closes the signal that Result blocks on. Both notice methods work
 * under mu_ but release it before calling Complete, which locks that same non-recursive mutex.
 */
#include "mgr/internal/raid/update_waiter.h"

#include "mgr/internal/log/logger.h"
#include "mgr/internal/raid/errors.h"

namespace tolvamgr::raid {

DefaultUpdateWaiter::DefaultUpdateWaiter(const std::vector<common::ResourceType>& types,
                                         int maxRetry)
    : maxRetry_(maxRetry), doneCh_(std::make_shared<chan::Signal>()) {
  for (common::ResourceType type : types) rtMap_[type] = false;
}

bool DefaultUpdateWaiter::Complete(common::Error result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (isDone_.load()) return false;
  // Stored before the flag is set and the signal closed, so whoever sees either one finds the
  // result final.
  result_ = std::move(result);
  isDone_.store(true);
  doneCh_->Close();
  return true;
}

common::Error DefaultUpdateWaiter::Result() {
  doneCh_->Wait();
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

void DefaultUpdateWaiter::NotifyCancel() {
  Complete(ErrCancellationNotice);
}

bool DefaultUpdateWaiter::NotifyFailed(const std::vector<common::ResourceType>& types) {
  if (IsDone()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  bool awaited = false;
  for (common::ResourceType type : types) {
    if (rtMap_.count(type) != 0) {
      awaited = true;
      break;
    }
  }
  if (!awaited) return false;
  // fetch_add gives the old count, hence the + 1. With a limit of 3, counts 1 to 3 return false
  // and the fourth fails the waiter; with 0 the first would.
  if (tryNum_.fetch_add(1) + 1 <= maxRetry_) return false;
  lock.unlock();
  Complete(ErrExceedRetryLimit);
  return true;
}

bool DefaultUpdateWaiter::NotifySuccess(const std::vector<common::ResourceType>& types) {
  if (IsDone()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  // Marks stay set between calls, so the awaited types may arrive in separate pulls.
  for (common::ResourceType type : types) {
    auto it = rtMap_.find(type);
    if (it != rtMap_.end()) it->second = true;
  }
  for (const auto& [type, pulled] : rtMap_) {
    if (!pulled) return false;
  }
  log::Debugf("[ResourceOrchestrator] NotifySuccess: rt map: %s", FormatRtMap());
  lock.unlock();
  Complete(common::Error());
  return true;
}

std::string DefaultUpdateWaiter::FormatRtMap() const {
  std::string text = "map[";
  bool first = true;
  for (const auto& [type, pulled] : rtMap_) {
    if (!first) text += " ";
    first = false;
    text += std::string(common::String(type)) + ":" + (pulled ? "true" : "false");
  }
  return text + "]";
}

TimeoutUpdateWaiter::TimeoutUpdateWaiter(std::chrono::steady_clock::duration timeout,
                                         const std::vector<common::ResourceType>& types)
    : waiter_(std::make_shared<DefaultUpdateWaiter>(types, 0)) {
  // The deadline is the waiter's own, not tied to any run of the orchestrator.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  timer_ = std::jthread([waiter = waiter_, deadline](std::stop_token stop) {
    // Wait gives false at the deadline and on a stop request alike; the second test lets only the
    // deadline fail the waiter.
    if (!waiter->Done()->Wait(stop, deadline) && !stop.stop_requested()) {
      waiter->Complete(ErrExceedRetryLimit);
    }
  });
}

std::shared_ptr<DefaultUpdateWaiter> NewDefaultUpdateWaiter(
    const std::vector<common::ResourceType>& types) {
  return std::make_shared<DefaultUpdateWaiter>(types, 3);
}

std::shared_ptr<TimeoutUpdateWaiter> NewTimeoutUpdateWaiter(
    std::chrono::steady_clock::duration timeout, const std::vector<common::ResourceType>& types) {
  return std::make_shared<TimeoutUpdateWaiter>(timeout, types);
}

}  // namespace tolvamgr::raid
