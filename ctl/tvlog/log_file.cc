/*
 * Appends lines to a file and moves it aside once the next line would exceed the size limit. Write
 * is the only entry point: it takes the mutex, opens the file on first use, and calls Rotate,
 * which in turn prunes old backups. The private methods take no lock themselves, so they must be
 * called with the mutex held. The handle and size_ change together: Open sets both, and Rotate
 * invalidates the handle so that the next Open starts a new count.
 */
#include "ctl/tvlog/log_file.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace tolvactl {

namespace {

std::wstring Widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// "C:\a\b\name.log" -> {"C:\a\b\name", ".log"}.
std::pair<std::string, std::string> SplitExtension(const std::string& path) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('\\');
  // A dot before the last backslash belongs to a folder, so "C:\a.b\name" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

void CreateFolders(const std::string& folder) {
  // The search starts at index 3, past "C:\". For "C:\logs\deep" it creates "C:\logs" and then, at
  // npos, the whole path. Results are ignored because a folder that already exists also makes the
  // call fail.
  for (size_t slash = folder.find('\\', 3);; slash = folder.find('\\', slash + 1)) {
    CreateDirectoryA(folder.substr(0, slash).c_str(), nullptr);
    if (slash == std::string::npos) break;
  }
}

}  // namespace

LogFile::LogFile(std::string path, uint64_t max_size, size_t max_backups)
    : path_(std::move(path)), max_size_(max_size), max_backups_(max_backups) {}

LogFile::~LogFile() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

bool LogFile::Open() {
  if (file_ != INVALID_HANDLE_VALUE) return true;
  CreateFolders(Folder(path_));
  file_ = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER end{};
  LARGE_INTEGER zero{};
  // Moving to the end makes writes append, and yields the size left by earlier runs, so the limit
  // covers those too.
  SetFilePointerEx(file_, zero, &end, FILE_END);
  size_ = static_cast<uint64_t>(end.QuadPart);
  return true;
}

void LogFile::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Open()) return;
  // An empty file is never rotated, so a line longer than the limit is still written, alone in its
  // file.
  if (size_ > 0 && size_ + line.size() > max_size_) {
    Rotate();
    if (!Open()) return;
  }
  DWORD written = 0;
  if (WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    size_ += written;
  }
}

void LogFile::Rotate() {
  // The handle was opened without delete sharing, so Windows would refuse the move while it is
  // open.
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  // Hyphens stand between the time fields because Windows file names cannot hold colons.
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H-%M-%S", &utc);
  auto [stem, extension] = SplitExtension(path_);
  std::string rotated = stem + "-" + stamp + extension;
  // Two rotations within one second keep both files.
  for (int n = 1; GetFileAttributesA(rotated.c_str()) != INVALID_FILE_ATTRIBUTES; ++n) {
    rotated = stem + "-" + stamp + "." + std::to_string(n) + extension;
  }
  MoveFileExA(path_.c_str(), rotated.c_str(), MOVEFILE_REPLACE_EXISTING);
  RemoveOldBackups();
}

void LogFile::RemoveOldBackups() {
  auto [stem, extension] = SplitExtension(path_);
  std::string folder = Folder(path_);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Widen(stem + "-*" + extension).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> backups;
  do {
    backups.push_back(Narrow(data.cFileName));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // The names carry the time in sortable form: the oldest sort first.
  std::sort(backups.begin(), backups.end());
  // Adding to i, not subtracting from the size, avoids unsigned wraparound when there are few
  // backups. With nine backups and a maximum of seven, indexes 0 and 1 are deleted.
  for (size_t i = 0; i + max_backups_ < backups.size(); ++i) {
    DeleteFileA((folder + "\\" + backups[i]).c_str());
  }
}

}  // namespace tolvactl
