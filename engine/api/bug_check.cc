/*
 * Logs and flushes explicitly before std::_Exit, which runs no destructors or exit handlers.
 */
#include "engine/api/bug_check.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

namespace tolva {

void BugCheck(const char* function, int line) {
  spdlog::error("BUGCHECK FAILED: {} : {}", function, line);
  spdlog::default_logger()->flush();
  std::_Exit(kBugCheckExitCode);
}

}  // namespace tolva
