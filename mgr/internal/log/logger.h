// The manager's process-wide logger: one line per call, to a size-rotated file and (unless
// built with OptNoStderr) to standard error, each sink under its own atomic threshold. The
// level is checked before the message is formatted, so a dropped call costs only that check.
//
//   file:            [2024-05-02 14:03:11.042] [INFO ] tolvamgr[4312] <message>
//   standard error:  [INFO ] <message>
#ifndef TOLVA_MGR_INTERNAL_LOG_LOGGER_H_
#define TOLVA_MGR_INTERNAL_LOG_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "mgr/internal/log/panic.h"
#include "mgr/internal/log/printf.h"
#include "mgr/internal/log/rotated_file.h"

namespace tolvamgr::log {

enum LogLevel : int8_t {
  TraceLevel = -2,
  DebugLevel = -1,
  InfoLevel = 0,
  WarnLevel = 1,
  ErrorLevel = 2,
  DPanicLevel = 3,
  PanicLevel = 4,
  FatalLevel = 5,
};

// "[" + name + blanks up to 5 characters + "]".
std::string formatLevelString(std::string_view upper_name);
// The tag of a level ("[INFO ]", "[DPANIC]"); an unnamed level gives "[LEVEL(n)]".
std::string_view LevelTag(LogLevel level);
// Lower-case name of a level ("info"); "Level(n)" for others.
std::string String(LogLevel level);

class AtomicLevel {
 public:
  explicit AtomicLevel(LogLevel level = InfoLevel) : level_(level) {}
  void SetLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  LogLevel Level() const { return level_.load(std::memory_order_relaxed); }
  // Panic and fatal lines pass any threshold.
  bool Enabled(LogLevel level) const { return level >= PanicLevel || level >= Level(); }

 private:
  std::atomic<LogLevel> level_;
};

// The thresholds of the standard-error and the file sink; New sets both to info.
extern AtomicLevel ConsoleLogLvl;
extern AtomicLevel FileLogLvl;

enum Opt : int { OptNoStderr = 0 };
std::string String(Opt opt);

// Builds the sinks and the three loggers over `path` (a Windows path), replacing earlier ones.
// An option other than OptNoStderr raises the panic "unknown log option: <value>".
void NewWithRotation(const std::string& path, RotationSettings rotation, std::span<const Opt> opts);
template <typename... Opts>
void New(const std::string& path, Opts... opts) {
  const Opt list[] = {opts..., OptNoStderr};
  NewWithRotation(path, RotationSettings{}, std::span<const Opt>(list, sizeof...(Opts)));
}

// Flushes the console, file and combined loggers in this order, printing each failure.
void Free();

// Whether the combined logger writes `level` on any sink.
bool Enabled(LogLevel level);
// Writes one line of the combined logger (the message is already formatted); lines above
// error level are flushed at once.
void Write(LogLevel level, std::string_view message);
// Ends the process with exit code 1 at once: clean-up pending in the callers does not run.
[[noreturn]] void ExitAfterFatal();

// A text of the service's own that spans several lines (a crash stack), logged as it stands.
// Every other argument of a log line has its control characters escaped: values from requests
// and peers must not be able to end the line and forge the next one.
struct Verbatim {
  std::string text;
  std::string String() const { return text; }
};

template <typename T>
FormatArg LogArg(const T& value) {
  FormatArg arg = MakeFormatArg(value);
  arg.escape_controls = !std::is_same_v<std::remove_cvref_t<T>, Verbatim>;
  return arg;
}

template <typename... Args>
std::string Message(std::string_view format, const Args&... args) {
  // A format without arguments is written as it stands, percent signs included.
  if constexpr (sizeof...(Args) == 0) {
    return std::string(format);
  } else {
    const FormatArg list[] = {LogArg(args)...};
    return FormatArgs(format, list);
  }
}

template <typename... Args>
void Tracef(std::string_view format, const Args&... args) {
  if (Enabled(TraceLevel)) Write(TraceLevel, Message(format, args...));
}
template <typename... Args>
void Debugf(std::string_view format, const Args&... args) {
  if (Enabled(DebugLevel)) Write(DebugLevel, Message(format, args...));
}
template <typename... Args>
void Infof(std::string_view format, const Args&... args) {
  if (Enabled(InfoLevel)) Write(InfoLevel, Message(format, args...));
}
template <typename... Args>
void Warnf(std::string_view format, const Args&... args) {
  if (Enabled(WarnLevel)) Write(WarnLevel, Message(format, args...));
}
template <typename... Args>
void Errorf(std::string_view format, const Args&... args) {
  if (Enabled(ErrorLevel)) Write(ErrorLevel, Message(format, args...));
}
template <typename... Args>
[[noreturn]] void Panicf(std::string_view format, const Args&... args) {
  std::string message = Message(format, args...);
  Write(PanicLevel, message);
  RaisePanic(message);
}
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Write(FatalLevel, Message(format, args...));
  ExitAfterFatal();
}

// What the start-up hands to parts that take their logger as a collaborator.
struct LoggerProvider {
  template <typename... Args>
  void Tracef(std::string_view format, const Args&... args) const {
    log::Tracef(format, args...);
  }
  template <typename... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    log::Debugf(format, args...);
  }
  template <typename... Args>
  void Infof(std::string_view format, const Args&... args) const {
    log::Infof(format, args...);
  }
  template <typename... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    log::Warnf(format, args...);
  }
  template <typename... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    log::Errorf(format, args...);
  }
};

// Local time as "YYYY-MM-DD hh:mm:ss.mmm", as both log files write it.
std::string LocalTimeText();
// Local time as "YYYY/MM/DD hh:mm:ss " (a space at the end): the prefix of the lines the
// program writes to standard error when a command or a start ends on an error.
std::string StderrTimePrefix();
// Writes `text` to the process's standard-error handle as it is now.
void WriteStderr(std::string_view text);

}  // namespace tolvamgr::log

#endif  // TOLVA_MGR_INTERNAL_LOG_LOGGER_H_
