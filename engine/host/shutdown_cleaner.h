// A list of clean-up functions that runs newest first.
//
// Everything a run (or the process, or the service) acquires registers its
// release here right after acquiring it, so that an early return and the
// orderly end release exactly what was acquired, in reverse order.

#ifndef TOLVA_ENGINE_HOST_SHUTDOWN_CLEANER_H_
#define TOLVA_ENGINE_HOST_SHUTDOWN_CLEANER_H_

#include <functional>
#include <list>
#include <mutex>

namespace tolva {

class ShutdownCleaner {
 public:
  using Cleanup = std::function<void()>;

  ShutdownCleaner() = default;
  ShutdownCleaner(const ShutdownCleaner&) = delete;
  ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;
  // Runs what is still on the list. A clean-up that throws here ends the
  // process: a half-released run cannot be continued.
  ~ShutdownCleaner();

  // Puts `cleanup` at the front of the list.
  void Add(Cleanup cleanup);
  // Calls every function from the newest to the oldest, then empties the list.
  // The list's mutex is held meanwhile: a clean-up must not call Add or RunAll
  // on the list that runs it.
  void RunAll();
  // Empties the list without calling anything.
  void Dismiss();

 private:
  std::mutex mutex_;
  std::list<Cleanup> cleanups_;  // newest first
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SHUTDOWN_CLEANER_H_
