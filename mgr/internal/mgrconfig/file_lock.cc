/*
 * Passes each request straight to Windows and returns a failure as an error value. The object does
 * not record whether it holds the lock, so callers must pair the calls.
 */
#include "mgr/internal/mgrconfig/file_lock.h"

#include "mgr/internal/common/win_files.h"

namespace tolvamgr::mgrconfig {

common::Error FileLock::Lock() {
  OVERLAPPED zeroed{};
  if (LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, kLockBytesLow, kLockBytesHigh, &zeroed))
    return common::Error();
  return common::WindowsError("LockFileEx", GetLastError());
}

common::Error FileLock::Unlock() {
  OVERLAPPED zeroed{};
  if (UnlockFileEx(file_, 0, kLockBytesLow, kLockBytesHigh, &zeroed)) return common::Error();
  return common::WindowsError("UnlockFileEx", GetLastError());
}

}  // namespace tolvamgr::mgrconfig
