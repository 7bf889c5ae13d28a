#include "engine/host/log_sinks.h"

#include <utility>

namespace tolva {
namespace {

void WriteAll(HANDLE handle, const char* data, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr) || written == 0)
      return;
    data += written;
    size -= written;
  }
}

}  // namespace

void CreateFolders(const std::wstring& folder) {
  for (size_t pos = folder.find_first_of(L"\\/", 3); pos != std::wstring::npos;
       pos = folder.find_first_of(L"\\/", pos + 1))
    CreateDirectoryW(folder.substr(0, pos).c_str(), nullptr);
  CreateDirectoryW(folder.c_str(), nullptr);
}

StdHandleSink::StdHandleSink() : handle_(GetStdHandle(STD_OUTPUT_HANDLE)) {}

void StdHandleSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (handle_ == INVALID_HANDLE_VALUE || handle_ == nullptr) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  WriteAll(handle_, formatted.data(), formatted.size());
}

void StdHandleSink::flush_() {}

RotatingFileSink::RotatingFileSink(std::wstring path, size_t max_size, size_t max_files)
    : path_(std::move(path)), max_size_(max_size), max_files_(max_files) {
  size_t slash = path_.find_last_of(L"\\/");
  if (slash != std::wstring::npos) CreateFolders(path_.substr(0, slash));
  Open();
}

RotatingFileSink::~RotatingFileSink() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

void RotatingFileSink::Open() {
  file_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  open_error_ = file_ == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  size_ = 0;
  LARGE_INTEGER end;
  LARGE_INTEGER zero{};
  if (file_ != INVALID_HANDLE_VALUE && SetFilePointerEx(file_, zero, &end, FILE_END))
    size_ = static_cast<size_t>(end.QuadPart);
}

std::wstring RotatingFileSink::NumberedPath(size_t index) const {
  size_t slash = path_.find_last_of(L"\\/");
  size_t dot = path_.find_last_of(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
    return path_ + L"." + std::to_wstring(index);
  return path_.substr(0, dot) + L"." + std::to_wstring(index) + path_.substr(dot);
}

void RotatingFileSink::Rotate() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  for (size_t i = max_files_; i > 0; --i) {
    std::wstring from = i == 1 ? path_ : NumberedPath(i - 1);
    MoveFileExW(from.c_str(), NumberedPath(i).c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  Open();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (size_ > 0 && size_ + formatted.size() > max_size_) Rotate();
  if (file_ == INVALID_HANDLE_VALUE) return;
  WriteAll(file_, formatted.data(), formatted.size());
  size_ += formatted.size();
}

// Each line goes to the system as it is written (no buffer of ours), so a
// flush, which the logger asks for at every info line, has nothing to hand
// on: the system writes the file back in its own time, as for any log.
// Forcing it to the disk here would make every info line wait for a disk
// write.
void RotatingFileSink::flush_() {}

}  // namespace tolva
