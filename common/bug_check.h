// Reporting of broken internal rules (programming errors found at run time).
#ifndef TOLVA_COMMON_BUG_CHECK_H_
#define TOLVA_COMMON_BUG_CHECK_H_

#include <string_view>

namespace tolva {

// The process exit code after a broken internal rule.
inline constexpr int kBugCheckExitCode = 999;

// Logs "BUGCHECK FAILED: <function> : <line>" at error level on the default logger.
void BugCheck(std::string_view function, int line);

// BugCheck, then flushes the default logger and ends the process with kBugCheckExitCode.
[[noreturn]] void BugCheckAndExit(std::string_view function, int line);

}  // namespace tolva

#endif  // TOLVA_COMMON_BUG_CHECK_H_
