// The body of the engine's entry: the process clean-up list, the instance
// mutex, logging and the dispatch on the command line.

#ifndef TOLVA_ENGINE_HOST_ENTRY_H_
#define TOLVA_ENGINE_HOST_ENTRY_H_

namespace tolva {

// Exit codes of the entry besides a run's result (a POSIX parent sees the
// low 8 bits: -12 as 244).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // install, uninstall, a refused argument
inline constexpr int kExitNoCleanupList = -12;

int EntryMain(int argc, wchar_t** argv);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_ENTRY_H_
