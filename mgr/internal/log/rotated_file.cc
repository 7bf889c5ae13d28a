/*
 * Appends to a log file, moves it aside at its size limit and deletes surplus backups on a second
 * thread. Write holds mutex_ while it opens, rotates and writes, and OpenLocked and RotateLocked
 * rely on that. RotateLocked then raises cleanup_pending_ under cleaner_mutex_ and wakes
 * CleanerLoop, which scans the folder with neither mutex held. Where both are needed, mutex_ is
 * taken first.
 */
#include "mgr/internal/log/rotated_file.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace tolvamgr::log {

namespace {

std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string FileName(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "C:\a\b\name.log" -> {"C:\a\b\name", ".log"}.
std::pair<std::string, std::string> SplitExtension(const std::string& path) {
  // A dot before the last backslash belongs to a folder. In "C:\logs.d\plain" the dot is at 7 and
  // the backslash at 9, so there is no extension.
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('\\');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

void CreateFolders(const std::string& folder) {
  if (folder.empty()) return;
  // The search starts at 3 to step over "C:\". For "C:\a\b" it creates "C:\a", then finds no
  // further backslash and creates the whole path. Results are ignored because an existing folder
  // also makes the call fail.
  for (size_t slash = folder.find('\\', 3);; slash = folder.find('\\', slash + 1)) {
    CreateDirectoryA(folder.substr(0, slash).c_str(), nullptr);
    if (slash == std::string::npos) break;
  }
}

std::wstring Widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* text) {
  // The length -1 makes the count include the terminating zero, so 1 means an empty string and the
  // result is cut to n - 1.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ErrorText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": Windows error " + std::to_string(GetLastError());
}

}  // namespace

// cleaner_ is declared last in the class, so the mutexes, conditions and flags it uses exist
// before the thread starts.
RotatedFile::RotatedFile(std::string path, RotationSettings settings, Clock clock)
    : path_(std::move(path)),
      settings_(settings),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      cleaner_([this] { CleanerLoop(); }) {}

RotatedFile::~RotatedFile() {
  {
    // Set under the mutex so that the cleaner cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard<std::mutex> lock(cleaner_mutex_);
    stopping_ = true;
  }
  cleaner_wake_.notify_all();
  // The thread uses this object's members, so it must end before they are destroyed. A cleanup
  // already requested is finished first.
  cleaner_.join();
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

std::string RotatedFile::BackupName(const std::string& path,
                                    std::chrono::system_clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // 1714651391042 ms splits into 1714651391 s and 42 ms, printed as ".042". The zero-padded fields
  // give a 23-character stamp, which RemoveOldBackups relies on for matching and sorting.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[48];
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  auto [stem, extension] = SplitExtension(path);
  return stem + "-" + stamp + extension;
}

std::string RotatedFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refused before the file is touched. Past this check the data fits into an empty file, so one
  // rotation is always enough room.
  if (data.size() > settings_.max_size) {
    char text[128];
    std::snprintf(text, sizeof(text), "write length %zu exceeds maximum file size %llu",
                  data.size(), static_cast<unsigned long long>(settings_.max_size));
    return text;
  }
  if (file_ == INVALID_HANDLE_VALUE) {
    // OpenLocked does its own size check and may rotate, so a fresh open needs no second test
    // here.
    std::string error = OpenLocked(data.size());
    if (!error.empty()) return error;
  } else if (size_ + data.size() > settings_.max_size) {
    std::string error = RotateLocked();
    if (!error.empty()) return error;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(file_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  // Counted even when the call fails, so that size_ includes a partial write.
  size_ += written;
  if (!ok) return ErrorText("write", path_);
  return "";
}

std::string RotatedFile::OpenLocked(uint64_t incoming) {
  CreateFolders(Folder(path_));
  // Opening the existing file first keeps its content; CREATE_ALWAYS would truncate it.
  HANDLE existing = CreateFileA(path_.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER end{};
    LARGE_INTEGER zero{};
    // One call both moves the write position to the end, so that writes append, and returns the
    // current size.
    SetFilePointerEx(existing, zero, &end, FILE_END);
    file_ = existing;
    size_ = static_cast<uint64_t>(end.QuadPart);
    if (size_ + incoming > settings_.max_size) return RotateLocked();
    return "";
  }
  file_ = CreateFileA(path_.c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return ErrorText("open", path_);
  size_ = 0;
  return "";
}

std::string RotatedFile::RotateLocked() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  // If the move below fails, the handle stays invalid and the next Write goes through OpenLocked,
  // which reopens the file and checks its size again.
  file_ = INVALID_HANDLE_VALUE;
  // Two rotations within one millisecond would give one name: the later takes the next
  // free millisecond, so no backup is ever overwritten.
  auto when = clock_();
  std::string backup = BackupName(path_, when);
  while (Exists(backup)) {
    when += std::chrono::milliseconds(1);
    backup = BackupName(path_, when);
  }
  // Without the replace flag the move fails if the backup name has appeared since the check,
  // instead of overwriting that file.
  if (!MoveFileExA(path_.c_str(), backup.c_str(), 0)) return ErrorText("rotate", path_);
  file_ = CreateFileA(path_.c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  size_ = 0;
  {
    std::lock_guard<std::mutex> lock(cleaner_mutex_);
    // A flag, not a count: several rotations before the cleaner wakes are served by one scan.
    cleanup_pending_ = true;
  }
  cleaner_wake_.notify_all();
  if (file_ == INVALID_HANDLE_VALUE) return ErrorText("open", path_);
  return "";
}

// Runs on the cleaner thread without a lock, so it may read only the constant path_ and settings_.
void RotatedFile::RemoveOldBackups() {
  auto [stem, extension] = SplitExtension(path_);
  std::string folder = Folder(path_);
  std::string prefix = FileName(stem) + "-";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Widen(stem + "-*" + extension).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> backups;
  do {
    // For "a.log" a backup name has 2 + 23 + 4 = 29 characters with 'T' at index 12. "a-old.log"
    // matches the wildcard but not this length.
    std::string name = Narrow(data.cFileName);
    // Only names of the backup form: <base>-YYYY-MM-DDThh-mm-ss.mmm<ext>.
    if (name.size() == prefix.size() + 23 + extension.size() && name[prefix.size() + 10] == 'T') {
      backups.push_back(name);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // The stamps sort as text in time order: the oldest come first.
  std::sort(backups.begin(), backups.end());
  // With 5 backups and a limit of 3, i = 0 and 1 are deleted. The sum avoids a subtraction that
  // would wrap around when there are fewer backups than the limit.
  for (size_t i = 0; i + settings_.max_backups < backups.size(); ++i) {
    DeleteFileA((folder + "\\" + backups[i]).c_str());
  }
}

void RotatedFile::CleanerLoop() {
  std::unique_lock<std::mutex> lock(cleaner_mutex_);
  for (;;) {
    cleaner_wake_.wait(lock, [this] { return cleanup_pending_ || stopping_; });
    // Tested before stopping_, so a cleanup requested just before destruction still runs.
    if (cleanup_pending_) {
      cleanup_pending_ = false;
      cleaning_ = true;
      // Released for the scan so that a rotating writer is not held up. A rotation meanwhile sets
      // cleanup_pending_ again, and the loop makes another pass.
      lock.unlock();
      RemoveOldBackups();
      lock.lock();
      cleaning_ = false;
      cleaner_idle_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

void RotatedFile::Sync() {
  std::unique_lock<std::mutex> lock(cleaner_mutex_);
  // Both flags are needed: cleanup_pending_ is already false while the deletions are still
  // running.
  cleaner_idle_.wait(lock, [this] { return !cleanup_pending_ && !cleaning_; });
}

}  // namespace tolvamgr::log
