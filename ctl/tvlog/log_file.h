// A size-rotated log file on the platform's file API: when a line would make the file larger
// than the limit, the file is moved aside under a name that carries the rotation time (UTC),
// a new file starts, and only the newest rotated files are kept. Each line is written through.
#ifndef TOLVA_CTL_TVLOG_LOG_FILE_H_
#define TOLVA_CTL_TVLOG_LOG_FILE_H_

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace tolvactl {

class LogFile {
 public:
  // `path` is a Windows path ("C:\...\tolvactl.log"); its folder is created when missing.
  LogFile(std::string path, uint64_t max_size, size_t max_backups);
  ~LogFile();

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Lines that cannot be written are dropped: logging never fails a command.
  void Write(const std::string& line);

 private:
  bool Open();
  void Rotate();
  void RemoveOldBackups();

  const std::string path_;
  const uint64_t max_size_;
  const size_t max_backups_;
  std::mutex mutex_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  uint64_t size_ = 0;
  bool open_tried_ = false;
};

}  // namespace tolvactl

#endif  // TOLVA_CTL_TVLOG_LOG_FILE_H_
