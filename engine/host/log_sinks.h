// Log sinks that write through the platform's file API: the console sink on
// the process's standard output handle, and a size-rotated log file.

#ifndef TOLVA_ENGINE_HOST_LOG_SINKS_H_
#define TOLVA_ENGINE_HOST_LOG_SINKS_H_

#include <windows.h>

#include <cstddef>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace tolva {

// Writes to the standard output handle as it is when the sink is created
// (after the redirection into the stdout log, that file).
class StdHandleSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StdHandleSink();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  HANDLE handle_;
};

// Appends to `path`; when a line would make the file larger than
// `max_size` bytes, the file becomes "<name>.1<ext>", an older "<name>.1"
// becomes ".2" and so on up to `max_files`, and a new file starts. The
// folder is created when missing.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::wstring path, size_t max_size, size_t max_files);
  ~RotatingFileSink() override;

  // Whether the file is open; when not, lines are dropped and `open_error`
  // holds the Windows error of the last attempt to open it.
  bool is_open() const { return file_ != INVALID_HANDLE_VALUE; }
  DWORD open_error() const { return open_error_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void Open();
  void Rotate();
  std::wstring NumberedPath(size_t index) const;

  const std::wstring path_;
  const size_t max_size_;
  const size_t max_files_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  DWORD open_error_ = ERROR_SUCCESS;
  size_t size_ = 0;
};

// Creates `folder` and its missing parents (a Windows path).
void CreateFolders(const std::wstring& folder);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_LOG_SINKS_H_
