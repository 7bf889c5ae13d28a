// The Application event log of the machine: <machine>/eventlog/Application.log,
// one JSON line per ReportEventW call:
//   {"time": "2024-05-01T12:00:00.123Z", "source": "TolvaServer", "type": 1,
//    "category": 0, "event_id": 3221356545, "strings": ["...", ...],
//    "data": "<hex>", "pid": 1234}
// Lines are appended under the machine lock, so those of several processes
// never interleave.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <windows.h>

#include "sim/machine/file_lock.h"
#include "sim/machine/machine.h"
#include "sim/win32/error_map.h"
#include "sim/win32/text.h"

namespace sim::win32 {
namespace {

// The address of this object is the HANDLE that callers hold.
struct EventSource {
  std::string name;
};

// A handle is valid exactly while its pointer is in `live`; `mu` guards the set and the objects in
// it.
struct Sources {
  std::mutex mu;
  std::set<EventSource*> live;
};

Sources& TheSources() {
  // Allocated once and not deleted, so the registry stays usable while other statics are destroyed
  // at exit.
  static auto* sources = new Sources();
  return *sources;
}

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder drops the whole seconds: 1714564800123 ms leaves 123, printed as ".123Z".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

// Writes the high half of each byte first, so 0xde gives "de". With size 0 the pointer is not read
// and may be null.
std::string Hex(const uint8_t* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// Compares whole values, not bits: 3, which is error and warning combined, is refused.
bool ValidType(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      return true;
    default:
      return false;
  }
}

BOOL Append(const std::string& line) {
  Machine& machine = Machine::Current();
  std::filesystem::path folder = machine.folder() / "eventlog";
  std::error_code ec;
  // A failure here is not reported by itself; it surfaces when the open below fails.
  std::filesystem::create_directories(folder, ec);
  // Held until the function returns, so it covers the open, the write and the close.
  FileLock lock(machine.lock_file());
  int fd = ::open((folder / "Application.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return FailFromErrno(errno);
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once because close may change errno.
  int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as ENOSPC, which becomes ERROR_DISK_FULL.
  if (n != static_cast<ssize_t>(line.size())) return FailFromErrno(n < 0 ? err : ENOSPC);
  return TRUE;
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

HANDLE WINAPI RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  // An injected fault takes precedence over the argument checks that follow.
  if (auto fault = sim::Machine::Current().TakeFault("RegisterEventSourceW", {Narrow(source)})) {
    SetLastError(fault->error);
    return nullptr;
  }
  // Only the local machine is served, so the server name must be null or empty.
  if (server && *server) {
    SetLastError(ERROR_BAD_NETPATH);
    return nullptr;
  }
  if (!source || !*source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new EventSource{Narrow(source)};
  std::lock_guard<std::mutex> guard(TheSources().mu);
  TheSources().live.insert(s);
  return s;
}

BOOL WINAPI DeregisterEventSource(HANDLE handle) {
  auto* s = static_cast<EventSource*>(handle);
  {
    std::lock_guard<std::mutex> guard(TheSources().mu);
    // The lookup compares pointer values without following them, so closing a handle twice fails
    // cleanly with ERROR_INVALID_HANDLE.
    if (!TheSources().live.erase(s)) return Fail(ERROR_INVALID_HANDLE);
  }
  delete s;
  return TRUE;
}

BOOL WINAPI ReportEventW(HANDLE handle, WORD type, WORD category, DWORD event_id, PSID user_sid,
                         WORD string_count, DWORD data_size, LPCWSTR* strings, LPVOID raw_data) {
  std::string source;
  {
    std::lock_guard<std::mutex> guard(TheSources().mu);
    auto* s = static_cast<EventSource*>(handle);
    // Membership is checked before the pointer is followed. The name is copied under the lock
    // because another thread may deregister and delete the source as soon as the lock is released.
    if (!TheSources().live.count(s)) return Fail(ERROR_INVALID_HANDLE);
    source = s->name;
  }
  if (auto fault = sim::Machine::Current().TakeFault("ReportEventW", {source})) return Fail(fault->error);
  if (!ValidType(type)) return Fail(ERROR_INVALID_PARAMETER);
  if ((string_count > 0 && !strings) || (data_size > 0 && !raw_data)) return Fail(ERROR_INVALID_PARAMETER);
  nlohmann::json texts = nlohmann::json::array();
  for (WORD i = 0; i < string_count; ++i) texts.push_back(Narrow(strings[i]));
  nlohmann::json entry{
      {"time", UtcNow()},
      {"source", source},
      {"type", type},
      {"category", category},
      {"event_id", event_id},
      {"strings", texts},
      {"data", Hex(static_cast<const uint8_t*>(raw_data), data_size)},
      {"pid", ::getpid()},
  };
  // The newline goes out in the same write as its entry, which keeps one entry to a line.
  return Append(entry.dump() + "\n");
}
