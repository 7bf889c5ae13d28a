// The tool's loggers: a console logger on standard error, a file logger on the size-rotated
// logs\tolvactl.log under the install folder, and a combined logger that writes to both, each
// sink under its own atomic threshold.
#ifndef TOLVA_CTL_TVLOG_LOGGER_H_
#define TOLVA_CTL_TVLOG_LOGGER_H_

#include <cstdint>
#include <string>

namespace tolvactl::tvlog {

enum class Level : int {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5
};

inline constexpr uint64_t kMaxLogSize = 100ull << 20;
inline constexpr size_t kMaxLogBackups = 7;

// The value of ProgramFiles followed by "\Quorvex\logs\tolvactl.log".
std::string LogFilePath();

// Builds the loggers; both thresholds start at information.
void New();
// With `verbose` both thresholds are debug; otherwise the console's is information and the
// file's is debug in a debug build and information otherwise.
void SetThresholds(bool verbose, const std::string& build_mode);

// One information line to the log file only.
void FileInfof(const std::string& message);
void ConsoleLog(Level level, const std::string& message);
void FileLog(Level level, const std::string& message);
void Log(Level level, const std::string& message);  // both sinks

// The tag of a level ("[INFO]"), and as the console colours it.
std::string LevelTag(Level level);
std::string ColouredLevelTag(Level level);

void Free();

}  // namespace tolvactl::tvlog

#endif  // TOLVA_CTL_TVLOG_LOGGER_H_
