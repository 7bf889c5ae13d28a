// A log file that is moved aside when a write would take it past its size limit. A moved file
// keeps its folder and takes the name <base>-<UTC time of rotation>.<ext>, the time written as
// YYYY-MM-DDThh-mm-ss.mmm; only the newest backups are kept, and older ones are deleted on a
// background thread of the writer so that a writer never waits for the folder scan.
#ifndef TOLVA_MGR_INTERNAL_LOG_ROTATED_FILE_H_
#define TOLVA_MGR_INTERNAL_LOG_ROTATED_FILE_H_

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolvamgr::log {

struct RotationSettings {
  uint64_t max_size = 100ull * 1048576;  // bytes
  size_t max_backups = 7;
};

class RotatedFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `path` is a Windows path; nothing is opened before the first write.
  RotatedFile(std::string path, RotationSettings settings, Clock clock = nullptr);
  ~RotatedFile();

  RotatedFile(const RotatedFile&) = delete;
  RotatedFile& operator=(const RotatedFile&) = delete;

  // Writes `data` in one call. The error text is empty on success.
  std::string Write(std::string_view data);
  // Waits until the backups beyond the limit are deleted (the writer never buffers data).
  void Sync();

  // The name a file rotated at `when` takes: "C:\l\a.log" -> "C:\l\a-2024-05-02T12-03-11.042.log".
  static std::string BackupName(const std::string& path,
                                std::chrono::system_clock::time_point when);

 private:
  std::string OpenLocked(uint64_t incoming);
  std::string RotateLocked();
  void RemoveOldBackups();
  void CleanerLoop();

  const std::string path_;
  const RotationSettings settings_;
  const Clock clock_;

  std::mutex mutex_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  uint64_t size_ = 0;

  std::mutex cleaner_mutex_;
  std::condition_variable cleaner_wake_;
  std::condition_variable cleaner_idle_;
  bool cleanup_pending_ = false;
  bool cleaning_ = false;
  bool stopping_ = false;
  std::thread cleaner_;
};

}  // namespace tolvamgr::log

#endif  // TOLVA_MGR_INTERNAL_LOG_ROTATED_FILE_H_
