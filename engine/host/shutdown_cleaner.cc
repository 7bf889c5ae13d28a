/*
 * Keeps the clean-ups in a mutex-guarded list; since Add inserts at the front, a plain forward
 * walk in RunAll calls them newest first.
 */
#include "engine/host/shutdown_cleaner.h"

#include <utility>

namespace tolva {

ShutdownCleaner::~ShutdownCleaner() { RunAll(); }

void ShutdownCleaner::Add(Cleanup cleanup) {
  std::lock_guard lock(mutex_);
  cleanups_.push_front(std::move(cleanup));
}

void ShutdownCleaner::RunAll() {
  std::lock_guard lock(mutex_);
  for (Cleanup& cleanup : cleanups_) cleanup();
  cleanups_.clear();
}

void ShutdownCleaner::Dismiss() {
  std::lock_guard lock(mutex_);
  cleanups_.clear();
}

}  // namespace tolva
