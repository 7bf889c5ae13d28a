/*
 * Holds a flock on the lock file from construction to destruction, shared or exclusive by mode.
 */
#include "sim/machine/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sim {

FileLock::FileLock(const std::filesystem::path& lock_file, Mode mode) {
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "open " + lock_file.string());
  }
  int op = mode == Mode::kShared ? LOCK_SH : LOCK_EX;
  while (::flock(fd_, op) != 0) {
    // A signal can interrupt the blocking wait; the lock is then asked for again.
    if (errno == EINTR) continue;
    // Saved first because close may change errno.
    int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "flock " + lock_file.string());
  }
}

FileLock::~FileLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace sim
