#include "common/bug_check.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace tolva {

void BugCheck(std::string_view function, int line) {
  spdlog::error("BUGCHECK FAILED: {} : {}", function, line);
}

void BugCheckAndExit(std::string_view function, int line) {
  BugCheck(function, line);
  spdlog::default_logger()->flush();
  // No static destructors or exit handlers: other threads may still be running and the
  // state that broke the rule must not be written anywhere on the way out.
  std::_Exit(kBugCheckExitCode);
}

}  // namespace tolva
