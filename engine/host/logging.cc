#include "engine/host/logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/host/log_sinks.h"
#include "engine/host/service_shell.h"
#include "engine/platform/paths.h"

namespace tolva {
namespace {

constexpr size_t kLogFileSize = 104857600;  // 100 MiB
constexpr size_t kLogFiles = 7;
// A warning (severity bits 10) of the engine's event facility.
constexpr DWORD kLogUnavailableEventId = 0x80020002;

std::wstring Wide(const std::string& utf8) {
  int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

// A log the engine cannot write is said where an operator still looks: on
// standard error and in the event log, since the log itself cannot carry it.
void ReportLogUnavailable(const std::string& path, DWORD error, const char* consequence) {
  char text[512];
  std::snprintf(text, sizeof(text), "Failed to open log file %s: %lu; %s", path.c_str(),
                static_cast<unsigned long>(error), consequence);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
  if (source == nullptr) return;
  std::wstring wide = Wide(text);
  const wchar_t* strings[2] = {kServiceName, wide.c_str()};
  ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, kLogUnavailableEventId, nullptr, 2, 0, strings,
               nullptr);
  DeregisterEventSource(source);
}

}  // namespace

StdoutRedirection::StdoutRedirection() {
  // A first run on a fresh install has no logs folder yet.
  CreateFolders(Wide(get_log_dir()));
  const std::string path = get_stdout_log_path();
  file_ = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    // The console sink then writes where the process was started to write.
    ReportLogUnavailable(path, GetLastError(), "standard output is not redirected");
    return;
  }
  LARGE_INTEGER zero{};
  SetFilePointerEx(file_, zero, nullptr, FILE_END);
  char banner[64];
  std::time_t now = std::time(nullptr);
  size_t length = std::strftime(banner, sizeof(banner), "========[%Y-%m-%d.%X]========\n",
                                std::localtime(&now));
  DWORD written = 0;
  WriteFile(file_, banner, static_cast<DWORD>(length), &written, nullptr);
  // Standard error is never redirected.
  SetStdHandle(STD_OUTPUT_HANDLE, file_);
}

StdoutRedirection::~StdoutRedirection() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

void SetUpLogging() {
  auto console = std::make_shared<StdHandleSink>();
  console->set_level(spdlog::level::info);
  auto file =
      std::make_shared<RotatingFileSink>(Wide(get_server_log_path()), kLogFileSize, kLogFiles);
  file->set_level(spdlog::level::debug);
  if (!file->is_open()) {
    ReportLogUnavailable(get_server_log_path(), file->open_error(),
                         "the engine runs without its log file");
  }
  auto logger =
      std::make_shared<spdlog::logger>("tolva_server", spdlog::sinks_init_list{console, file});
  spdlog::register_logger(logger);
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  spdlog::set_default_logger(logger);
}

}  // namespace tolva
