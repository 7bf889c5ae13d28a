// The process clean-up list and the instance mutex, both published by the
// entry.
//
// A process-wide object (configuration, event database, change notifier, LED
// manager, ...) is made the first time it is needed, with the instance mutex
// held, and puts the release of the process's reference on the clean-up list;
// the entry runs that list on its way out.

#ifndef TOLVA_ENGINE_HOST_PROCESS_STATE_H_
#define TOLVA_ENGINE_HOST_PROCESS_STATE_H_

#include <functional>
#include <mutex>

#include "engine/host/shutdown_cleaner.h"

namespace tolva {

// Publishes (or, with nullptrs, withdraws) the entry's list and mutex.
void PublishProcessState(ShutdownCleaner* cleaner, std::recursive_mutex* instance_mutex);

// The published process clean-up list, or nullptr outside the entry (tests).
ShutdownCleaner* ProcessCleaner();

// Adds `cleanup` to the process clean-up list when one is published; without
// one (a test that runs no entry) the object simply lives until process exit.
void AddProcessCleanup(std::function<void()> cleanup);

// The published instance mutex; a process-wide fallback when none is
// published, so that first creation stays serialised in tests too.
std::recursive_mutex& InstanceMutex();

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_PROCESS_STATE_H_
