#include "engine/host/logging.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/host/log_sinks.h"
#include "engine/platform/paths.h"
#include "engine/platform/wide_text.h"

namespace tolva {
namespace {

constexpr size_t kLogFileSize = 104857600;  // 100 MiB
constexpr size_t kLogFiles = 7;

}  // namespace

StdoutRedirection::StdoutRedirection() {
  // A first run on a fresh install has no logs folder yet.
  CreateFolders(Widen(get_log_dir()));
  file_ = CreateFileW(Widen(get_stdout_log_path()).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER zero{};
    SetFilePointerEx(file_, zero, nullptr, FILE_END);
    char banner[64];
    std::time_t now = std::time(nullptr);
    size_t length = std::strftime(banner, sizeof(banner), "========[%Y-%m-%d.%X]========\n",
                                  std::localtime(&now));
    DWORD written = 0;
    WriteFile(file_, banner, static_cast<DWORD>(length), &written, nullptr);
  }
  // Invalid when the file could not be opened: the console sink's lines
  // are then lost, standard error is never redirected.
  SetStdHandle(STD_OUTPUT_HANDLE, file_);
}

StdoutRedirection::~StdoutRedirection() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

void SetUpLogging() {
  auto console = std::make_shared<StdHandleSink>();
  console->set_level(spdlog::level::info);
  auto file =
      std::make_shared<RotatingFileSink>(Widen(get_server_log_path()), kLogFileSize, kLogFiles);
  file->set_level(spdlog::level::debug);
  auto logger =
      std::make_shared<spdlog::logger>("tolva_server", spdlog::sinks_init_list{console, file});
  spdlog::register_logger(logger);
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  spdlog::set_default_logger(logger);
}

}  // namespace tolva
