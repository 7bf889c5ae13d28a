/*
 * Turns finished messages into log lines and sends them to standard error and to a size-rotated
 * file. NewWithRotation builds both sinks and the loggers that point at them as one set and
 * publishes it under a mutex. Write takes a shared reference to the current set, so a line in
 * progress keeps its sinks alive while another thread replaces them. The two thresholds are
 * globals outside that set, and each sink's threshold is checked again as the line is written.
 * Until a set is published, lines go straight to standard error.
 */
#include "mgr/internal/log/logger.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvamgr::log {

AtomicLevel ConsoleLogLvl(InfoLevel);
AtomicLevel FileLogLvl(InfoLevel);

namespace {

// A sink gets the parts of a line, not the finished text, because the layouts differ: the file
// uses time, tag, name and message, while standard error leaves out time and name.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  // `time` is the line's local time text, `name` the logger's name (may be empty).
  virtual void Write(LogLevel level, std::string_view time, std::string_view name,
                     std::string_view message) = 0;
  // The error text of the flush; empty when it worked.
  virtual std::string Sync() = 0;
};

// Goes straight to the standard-error handle, not through a logger, so a failing file write cannot
// set off another one. It prints even when the combined logger was built with OptNoStderr.
void ReportWriteFailure(std::string_view time, std::string_view error) {
  std::string text;
  text.append(time).append(" write error: ").append(error).append("\n");
  WriteStderr(text);
}

class StderrSink : public Sink {
 public:
  bool Enabled(LogLevel level) const override { return ConsoleLogLvl.Enabled(level); }
  void Write(LogLevel level, std::string_view time, std::string_view name,
             std::string_view message) override {
    // One buffer per thread keeps its capacity between lines and needs no lock. The line is
    // completed first so that it goes out in a single write.
    thread_local std::string line;
    line.clear();
    line.append(LevelTag(level)).append(" ").append(message).append("\n");
    WriteStderr(line);
  }
  std::string Sync() override { return ""; }
};

class FileSink : public Sink {
 public:
  FileSink(const std::string& path, RotationSettings rotation) : file_(path, rotation) {}
  bool Enabled(LogLevel level) const override { return FileLogLvl.Enabled(level); }
  void Write(LogLevel level, std::string_view time, std::string_view name,
             std::string_view message) override {
    thread_local std::string line;
    line.clear();
    line.append("[").append(time).append("] ").append(LevelTag(level)).append(" ");
    line.append(name).append(" ").append(message).append("\n");
    std::string error = file_.Write(line);
    if (!error.empty()) ReportWriteFailure(time, error);
  }
  std::string Sync() override {
    file_.Sync();
    return "";
  }

 private:
  RotatedFile file_;
};

// The sink pointers are not owned here; they stay valid only as long as the Loggers object that
// holds the sinks.
struct Logger {
  std::string name;
  std::vector<Sink*> sinks;

  bool Enabled(LogLevel level) const {
    for (Sink* sink : sinks) {
      if (sink->Enabled(level)) return true;
    }
    return false;
  }
  void Write(LogLevel level, std::string_view message) const {
    // Taken once before the loop, so every sink gets the same time for this line.
    std::string time = LocalTimeText();
    for (Sink* sink : sinks) {
      if (!sink->Enabled(level)) continue;
      sink->Write(level, time, name, message);
      // Dpanic, panic and fatal lines are flushed here because the process may end right after:
      // Fatalf calls ExitProcess next, and no later Free would run.
      if (level > ErrorLevel) sink->Sync();
    }
  }
  std::string Sync() const {
    std::string errors;
    for (Sink* sink : sinks) {
      std::string error = sink->Sync();
      // Every sink is flushed even after one fails; the texts are joined as "a; b".
      if (!error.empty()) errors += (errors.empty() ? "" : "; ") + error;
    }
    return errors;
  }
};

struct Loggers {
  std::unique_ptr<StderrSink> console_sink;
  std::unique_ptr<FileSink> file_sink;
  Logger consoleLog;
  Logger fileLog;
  Logger comboLog;
};

std::mutex loggers_mutex;
std::shared_ptr<const Loggers> loggers;
// Whether the combined logger has the standard-error sink, so that the level check before
// formatting looks only at the thresholds of sinks that would write.
std::atomic<bool> combo_has_stderr{true};

// The lock covers only the copy of the pointer. Formatting and file output happen outside it, so a
// slow write does not block other threads here.
std::shared_ptr<const Loggers> Current() {
  std::lock_guard<std::mutex> lock(loggers_mutex);
  return loggers;
}

}  // namespace

// "INFO" has four characters and gets one blank, "[INFO ]"; "DPANIC" has six and is neither padded
// nor cut.
std::string formatLevelString(std::string_view upper_name) {
  std::string tag = "[";
  tag.append(upper_name);
  if (upper_name.size() < 5) tag.append(5 - upper_name.size(), ' ');
  return tag + "]";
}

std::string String(LogLevel level) {
  switch (level) {
    case TraceLevel:
      return "trace";
    case DebugLevel:
      return "debug";
    case InfoLevel:
      return "info";
    case WarnLevel:
      return "warn";
    case ErrorLevel:
      return "error";
    case DPanicLevel:
      return "dpanic";
    case PanicLevel:
      return "panic";
    case FatalLevel:
      return "fatal";
  }
  return "Level(" + std::to_string(static_cast<int>(level)) + ")";
}

std::string_view LevelTag(LogLevel level) {
  static const std::string levelToStr[] = {formatLevelString("TRACE"), formatLevelString("DEBUG"),
                                           formatLevelString("INFO"),  formatLevelString("WARN"),
                                           formatLevelString("ERROR"), formatLevelString("DPANIC"),
                                           formatLevelString("PANIC"), formatLevelString("FATAL")};
  // Levels start at -2, so info (0) maps to index 2. The table must keep the order of the enum.
  int index = static_cast<int>(level) - TraceLevel;
  if (index >= 0 && index < 8) return levelToStr[index];
  // The returned view points into this per-thread string, so for an unnamed level it holds only
  // until the same thread asks for another unnamed one.
  thread_local std::string other;
  other = "[LEVEL(" + std::to_string(static_cast<int>(level)) + ")]";
  return other;
}

std::string String(Opt opt) {
  if (opt == OptNoStderr) return "OptNoStderr";
  return std::to_string(static_cast<int>(opt));
}

void NewWithRotation(const std::string& path, RotationSettings rotation,
                     std::span<const Opt> opts) {
  bool with_stderr = true;
  for (Opt opt : opts) {
    // Options are checked before anything is changed, so a bad one leaves the earlier loggers and
    // thresholds in place.
    if (opt != OptNoStderr) RaisePanic(Sprintf("unknown log option: %v", opt));
    with_stderr = false;
  }
  ConsoleLogLvl.SetLevel(InfoLevel);
  FileLogLvl.SetLevel(InfoLevel);
  auto built = std::make_shared<Loggers>();
  built->console_sink = std::make_unique<StderrSink>();
  built->file_sink = std::make_unique<FileSink>(path, rotation);
  std::string name = "tolvamgr[" + std::to_string(GetCurrentProcessId()) + "]";
  built->consoleLog.sinks = {built->console_sink.get()};
  built->fileLog.name = name;
  built->fileLog.sinks = {built->file_sink.get()};
  built->comboLog.name = name;
  if (with_stderr) built->comboLog.sinks.push_back(built->console_sink.get());
  built->comboLog.sinks.push_back(built->file_sink.get());
  // The new set is complete before the lock is taken, so no thread can see a half-built one.
  // Threads that already hold the old set finish their line with it.
  std::lock_guard<std::mutex> lock(loggers_mutex);
  loggers = std::move(built);
  combo_has_stderr.store(with_stderr);
}

// Only flushes: the set stays published, and lines written afterwards still reach the sinks.
// Failures are printed directly because the log itself may be what failed.
void Free() {
  auto current = Current();
  if (!current) return;
  std::string error = current->consoleLog.Sync();
  if (!error.empty()) WriteStderr("error occurred when Sync log: consoleLog.Sync: " + error + "\n");
  error = current->fileLog.Sync();
  if (!error.empty()) WriteStderr("error occurred when Sync log: fileLog.Sync: " + error + "\n");
  error = current->comboLog.Sync();
  if (!error.empty()) WriteStderr("error occurred when Sync log: comboLog.Sync: " + error + "\n");
}

bool Enabled(LogLevel level) {
  // Answers true for dpanic whatever the thresholds are; Logger::Write still asks each sink, and a
  // sink set to panic or fatal drops it.
  if (level >= DPanicLevel) return true;
  return (combo_has_stderr.load(std::memory_order_relaxed) && ConsoleLogLvl.Enabled(level)) ||
         FileLogLvl.Enabled(level);
}

void Write(LogLevel level, std::string_view message) {
  auto current = Current();
  if (!current) {
    // Before New only standard error exists.
    WriteStderr(std::string(LevelTag(level)) + " " + std::string(message) + "\n");
    return;
  }
  current->comboLog.Write(level, message);
}

void ExitAfterFatal() {
  ExitProcess(1);
}

// The result is 23 characters long, with every part but the year zero-padded to a fixed width, so
// the columns after it line up.
std::string LocalTimeText() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[64];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

std::string StderrTimePrefix() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[64];
  std::snprintf(text, sizeof(text), "%04u/%02u/%02u %02u:%02u:%02u ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  return text;
}

void WriteStderr(std::string_view text) {
  // The handle is looked up on every call, so a later SetStdHandle takes effect at once. A process
  // without a standard-error handle drops the text.
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    WriteStderr(std::string("panic: ") + e.what() + "\n");
    ExitProcess(2);
  } catch (...) {
    WriteStderr("panic: unknown exception\n");
    ExitProcess(2);
  }
}

}  // namespace tolvamgr::log
