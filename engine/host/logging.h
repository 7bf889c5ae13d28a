// The engine's logging: the redirected standard output (the stdout log) and
// the logger "tolva_server" with its console and rotating file sinks.

#ifndef TOLVA_ENGINE_HOST_LOGGING_H_
#define TOLVA_ENGINE_HOST_LOGGING_H_

#include <windows.h>

namespace tolva {

// Opens logs\tolva_server.stdout.log (appending, behind a dated banner line)
// and makes it the process's standard output handle; the C library's stdout
// keeps the descriptor it started with. When the file cannot be opened the
// inherited standard output stays in place and the failure is reported on
// standard error and in the event log. Lives for the whole process: build
// one before the entry runs.
class StdoutRedirection {
 public:
  StdoutRedirection();
  StdoutRedirection(const StdoutRedirection&) = delete;
  StdoutRedirection& operator=(const StdoutRedirection&) = delete;
  ~StdoutRedirection();

 private:
  HANDLE file_;
};

// The logger "tolva_server" as the default logger: the console sink at info
// and above, the rotating file logs\tolva_server.log (100 MiB x 7) at debug
// and above; flushed at info and above and every 3 seconds. A log file that
// cannot be opened is reported on standard error and in the event log; the
// engine runs on without it.
void SetUpLogging();

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_LOGGING_H_
