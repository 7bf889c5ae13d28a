/*
 * Formats log messages and sends them to standard error, to the rotated log file, or to both. Each
 * sink compares the level with its own threshold and drops what lies below. New must run before
 * lines can reach the file, SetThresholds may then adjust the levels, and Free ends file logging.
 * Console logging needs none of these calls.
 */
#include "ctl/tvlog/logger.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "ctl/common/paths.h"
#include "ctl/tvlog/log_file.h"

namespace tolvactl::tvlog {

namespace {

// The thresholds are atomic, so they can change while other threads log. The log_file pointer
// below is not, so New and Free must not overlap with FileLog.
std::atomic<int> console_threshold{static_cast<int>(Level::kInfo)};
std::atomic<int> file_threshold{static_cast<int>(Level::kInfo)};
std::unique_ptr<LogFile> log_file;

std::string LoggerName() {
  return fmt::format("tolvactl[{}]", GetCurrentProcessId());
}

std::string LocalTimeStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the milliseconds within the current second, since strftime has no
  // field for them.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03d}", text, static_cast<int>(millis.count()));
}

// Returns ANSI foreground colours: magenta for debug, green for information, yellow for warnings,
// and red for errors and everything above.
int ColourOf(Level level) {
  switch (level) {
    case Level::kDebug:
      return 35;
    case Level::kInfo:
      return 32;
    case Level::kWarn:
      return 33;
    default:
      return 31;
  }
}

}  // namespace

std::string LogFilePath() {
  return ProgramFilesFolder() + "\\Quorvex\\logs\\tolvactl.log";
}

void New() {
  console_threshold = static_cast<int>(Level::kInfo);
  file_threshold = static_cast<int>(Level::kInfo);
  // Constructing the LogFile touches no disk; the folder and file are created at the first line
  // written. Calling New again replaces the old file object and resets both thresholds.
  log_file = std::make_unique<LogFile>(LogFilePath(), kMaxLogSize, kMaxLogBackups);
}

void SetThresholds(bool verbose, const std::string& build_mode) {
  if (verbose) {
    console_threshold = static_cast<int>(Level::kDebug);
    file_threshold = static_cast<int>(Level::kDebug);
    return;
  }
  console_threshold = static_cast<int>(Level::kInfo);
  // The build mode affects only the file, so a debug build keeps its console quiet unless verbose
  // is set.
  file_threshold = static_cast<int>(build_mode == "debug" ? Level::kDebug : Level::kInfo);
}

std::string LevelTag(Level level) {
  switch (level) {
    case Level::kDebug:
      return "[DEBUG]";
    case Level::kInfo:
      return "[INFO]";
    case Level::kWarn:
      return "[WARN]";
    case Level::kError:
      return "[ERROR]";
    case Level::kDPanic:
      return "[DPANIC]";
    case Level::kPanic:
      return "[PANIC]";
    case Level::kFatal:
      return "[FATAL]";
  }
  // Reached only by a value outside the enumeration: 7 gives "[LEVEL(7)]".
  return fmt::format("[LEVEL({})]", static_cast<int>(level));
}

std::string ColouredLevelTag(Level level) {
  return fmt::format("\x1b[{}m{}\x1b[0m", ColourOf(level), LevelTag(level));
}

void ConsoleLog(Level level, const std::string& message) {
  if (static_cast<int>(level) < console_threshold) return;
  std::string line = ColouredLevelTag(level) + " " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void FileLog(Level level, const std::string& message) {
  // Before New and after Free there is no file and the line is dropped. Debug is -1, below the
  // information threshold of 0.
  if (!log_file || static_cast<int>(level) < file_threshold) return;
  log_file->Write(
      fmt::format("[{}] {} {} {}\n", LocalTimeStamp(), LevelTag(level), LoggerName(), message));
}

void Log(Level level, const std::string& message) {
  ConsoleLog(level, message);
  FileLog(level, message);
}

void FileInfof(const std::string& message) {
  FileLog(Level::kInfo, message);
}

void Free() {
  std::fflush(stderr);
  log_file.reset();
}

}  // namespace tolvactl::tvlog
