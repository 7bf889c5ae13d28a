// A cross-process lock over flock(2) on a lock file. Each lock opens its own
// file description, so it also excludes other threads of the same process.

#ifndef TOLVA_SIM_MACHINE_FILE_LOCK_H_
#define TOLVA_SIM_MACHINE_FILE_LOCK_H_

#include <filesystem>

namespace sim {

class FileLock {
 public:
  enum class Mode { kShared, kExclusive };

  // Blocks until the lock is held; creates the lock file when it is missing.
  // Throws std::system_error when the file cannot be opened or locked.
  explicit FileLock(const std::filesystem::path& lock_file, Mode mode = Mode::kExclusive);
  ~FileLock();

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_FILE_LOCK_H_
