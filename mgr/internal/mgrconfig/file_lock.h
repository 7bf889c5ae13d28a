// The configuration store's lock: an exclusive byte-range lock on its lock file, taken with
// LockFileEx (waiting) and released with UnlockFileEx over the same range and the same zeroed
// OVERLAPPED record. Every holder locks the same range, so it acts as one mutex across the
// service's threads and the command-line processes alike.
#ifndef TOLVA_MGR_INTERNAL_MGRCONFIG_FILE_LOCK_H_
#define TOLVA_MGR_INTERNAL_MGRCONFIG_FILE_LOCK_H_

#include <windows.h>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::mgrconfig {

// The range is not the largest possible one; a compatible holder locks exactly this one.
inline constexpr DWORD kLockBytesLow = 0xFFFF;
inline constexpr DWORD kLockBytesHigh = 0xFFFF;

class FileLock {
 public:
  explicit FileLock(HANDLE file) : file_(file) {}

  // The Windows error as a manager error, or none.
  common::Error Lock();
  common::Error Unlock();

 private:
  // Each call passes its own zeroed OVERLAPPED record (offset 0, no event): threads lock at
  // the same time, and a shared record would be written by several of them.
  HANDLE file_;
};

}  // namespace tolvamgr::mgrconfig

#endif  // TOLVA_MGR_INTERNAL_MGRCONFIG_FILE_LOCK_H_
