// The engine's stop on a broken internal rule.

#ifndef TOLVA_ENGINE_API_BUG_CHECK_H_
#define TOLVA_ENGINE_API_BUG_CHECK_H_

namespace tolva {

// Exit code of a process ended by BugCheck. A POSIX parent sees only its low
// 8 bits (999 & 0xFF = 231).
inline constexpr int kBugCheckExitCode = 999;

// Logs "BUGCHECK FAILED: <function> : <line>" at error level, flushes the
// log and ends the process at once with kBugCheckExitCode. Nothing else runs:
// the state that broke the rule must not be cleaned up as if it were sound.
[[noreturn]] void BugCheck(const char* function, int line);

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_BUG_CHECK_H_
