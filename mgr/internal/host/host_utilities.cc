/*
 * Holds the process-wide HostUtilities pointer in a function-local static, read and replaced
 * atomically; a caller's copy keeps its instance alive after a replacement.
 */
#include "mgr/internal/host/host_utilities.h"

#include <atomic>

namespace tolvamgr::host {
namespace {

std::shared_ptr<HostUtilities>& Instance() {
  static std::shared_ptr<HostUtilities> instance;
  return instance;
}

}  // namespace

std::shared_ptr<HostUtilities> hostUtils() {
  return std::atomic_load(&Instance());
}

void SetHostUtils(std::shared_ptr<HostUtilities> utils) {
  std::atomic_store(&Instance(), std::move(utils));
}

}  // namespace tolvamgr::host
