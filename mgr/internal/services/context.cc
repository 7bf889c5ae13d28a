/*
 * Builds trees of contexts that end by cancellation or by deadline, and lets threads wait for that
 * end. The copies of a context share one State, and every derivation goes through Derive, which
 * takes the earlier deadline and hooks the child's cancel onto the parent's stop source. A cancel
 * therefore runs down to the descendants, while a passing deadline requests no stop and is found
 * by comparing the clock.
 */
#include "mgr/internal/services/context.h"

#include <condition_variable>
#include <mutex>

namespace tolvamgr::services {

struct Context::State {
  std::stop_source source;
  SteadyTime deadline = SteadyTime::max();
  std::mutex mutex;
  std::condition_variable_any ended;
  // Keeps the link to the parent: the parent's stop requests this context's stop.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::shared_ptr<State> parent;  // held so the parent's token outlives the link
};

Context Context::Background() {
  return Context(std::make_shared<State>());
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parent, SteadyTime deadline) {
  auto state = std::make_shared<State>();
  state->deadline = std::min(deadline, parent.state_->deadline);
  state->parent = parent.state_;
  // Held weakly because the state stores this same closure in its parent_link: a strong pointer
  // would keep the state alive through itself.
  std::weak_ptr<State> weak = state;
  auto cancel = [weak] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->source.request_stop();
      }
      s->ended.notify_all();
    }
  };
  // If the parent has already been stopped, the callback runs right here, so the new context is
  // returned ended.
  state->parent_link.emplace(parent.state_->source.get_token(), std::function<void()>(cancel));
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return Derive(parent, SteadyTime::max());
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    std::chrono::steady_clock::duration timeout) {
  return Derive(parent, std::chrono::steady_clock::now() + timeout);
}

bool Context::Done() const {
  return state_->source.stop_requested() || std::chrono::steady_clock::now() >= state_->deadline;
}

common::Error Context::Err() const {
  if (state_->source.stop_requested()) return common::NewError("context canceled");
  if (std::chrono::steady_clock::now() >= state_->deadline) {
    return common::NewError("context deadline exceeded");
  }
  return common::Error();
}

SteadyTime Context::Deadline() const {
  return state_->deadline;
}

std::stop_token Context::Token() const {
  return state_->source.get_token();
}

void Context::Wait() const {
  WaitUntil(SteadyTime::max());
}

bool Context::WaitFor(std::chrono::steady_clock::duration d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  SteadyTime until = std::min(t, state_->deadline);
  std::stop_token token = state_->source.get_token();
  // The predicate is constantly false, so a stray wake-up goes back to sleep and only a stop
  // request or the time limit ends the wait.
  if (until == SteadyTime::max()) {
    state_->ended.wait(lock, token, [] { return false; });
  } else {
    state_->ended.wait_until(lock, token, until, [] { return false; });
  }
  return Done();
}

}  // namespace tolvamgr::services
