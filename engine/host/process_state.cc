/*
 * Holds the entry's clean-up list and instance mutex as two atomic pointers that the rest of the
 * process reads on demand. It owns neither object, so the entry must withdraw both pointers before
 * destroying what they point to.
 */
#include "engine/host/process_state.h"

#include <atomic>
#include <utility>

namespace tolva {
namespace {

std::atomic<ShutdownCleaner*> g_cleaner{nullptr};
std::atomic<std::recursive_mutex*> g_instance_mutex{nullptr};

}  // namespace

void PublishProcessState(ShutdownCleaner* cleaner, std::recursive_mutex* instance_mutex) {
  g_cleaner.store(cleaner);
  g_instance_mutex.store(instance_mutex);
}

ShutdownCleaner* ProcessCleaner() { return g_cleaner.load(); }

void AddProcessCleanup(std::function<void()> cleanup) {
  if (ShutdownCleaner* cleaner = g_cleaner.load()) cleaner->Add(std::move(cleanup));
}

std::recursive_mutex& InstanceMutex() {
  static std::recursive_mutex fallback;
  std::recursive_mutex* published = g_instance_mutex.load();
  return published ? *published : fallback;
}

}  // namespace tolva
