// A cancellation context: a copyable token that ends when it is cancelled, when its deadline
// passes or when its parent ends. Every run function and every sub-service runs under one.
#ifndef TOLVA_MGR_INTERNAL_SERVICES_CONTEXT_H_
#define TOLVA_MGR_INTERNAL_SERVICES_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/extension/chan/chan.h"
#include "mgr/internal/extension/chan/signal.h"

namespace tolvamgr::services {

using SteadyTime = std::chrono::steady_clock::time_point;

// Ends the context it was made with (and so its children); using it again does nothing.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // Ends at `deadline` at the latest (or at the parent's, when that is earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::steady_clock::duration timeout);

  // Whether the context has ended.
  bool Done() const;
  // Why it ended: "context canceled" or "context deadline exceeded"; none while it lives.
  common::Error Err() const;
  // The deadline, or SteadyTime::max() for none.
  SteadyTime Deadline() const;
  // Requested when the context is cancelled (a passing deadline shows through Done and the
  // waits, which wake at the deadline).
  std::stop_token Token() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes; true when the context has ended.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  bool WaitUntil(SteadyTime t) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFunc> Derive(const Context& parent, SteadyTime deadline);

  std::shared_ptr<State> state_;
};

// The next item of `queue`, or none when the context ends first (or the queue is closed).
template <typename T>
std::optional<T> Receive(chan::Chan<T>& queue, const Context& ctx) {
  return queue.Get(ctx.Token(), ctx.Deadline());
}

// Puts `item` into `queue`, waiting for room; false (the item dropped) when the context ends
// first or the queue is closed.
template <typename T>
bool Send(chan::Chan<T>& queue, T item, const Context& ctx) {
  return queue.Put(std::move(item), ctx.Token(), ctx.Deadline());
}

// Waits until `signal` is raised (true) or the context ends (false).
inline bool Await(const chan::Signal& signal, const Context& ctx) {
  return signal.Wait(ctx.Token(), ctx.Deadline());
}

}  // namespace tolvamgr::services

#endif  // TOLVA_MGR_INTERNAL_SERVICES_CONTEXT_H_
