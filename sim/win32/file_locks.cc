// LockFileEx and UnlockFileEx over the process's lock table and OFD locks.

#include "sim/win32/file_locks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <windows.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>

#include "sim/win32/error_map.h"
#include "sim/win32/handle_table.h"
#include "sim/win32/io_object.h"

namespace sim::win32 {
namespace {

// Keyed by device and inode so that two handles on one file meet. The owner is only compared as an
// address; the entry does not keep the object alive.
struct HeldRange {
  dev_t device;
  ino_t inode;
  uint64_t start;
  uint64_t length;
  bool exclusive;
  const FileObject* owner;

  // Ranges are half-open: 10 bytes at 0 leave 1 byte at 10 free, since 10 < 10 fails. An empty
  // range overlaps nothing.
  bool Overlaps(dev_t d, ino_t i, uint64_t s, uint64_t n) const {
    if (d != device || i != inode || n == 0 || length == 0) return false;
    return s < start + length && start < s + n;
  }
};

// The mutex guards the list, and the condition is signalled after entries leave it so that waiters
// look again.
struct LockTable {
  std::mutex mu;
  std::condition_variable released;
  std::list<HeldRange> held;
};

LockTable& TheLockTable() {
  static LockTable* table = new LockTable;  // outlives every handle closed at exit
  return *table;
}

// The caller must hold the table's mutex. The owner plays no part, and overlapping ranges get
// along only when both are shared.
bool Conflicts(const LockTable& table, const HeldRange& wanted) {
  for (const HeldRange& h : table.held) {
    if (h.Overlaps(wanted.device, wanted.inode, wanted.start, wanted.length) &&
        (h.exclusive || wanted.exclusive))
      return true;
  }
  return false;
}

// The open-file-description lock of one range; F_UNLCK releases it.
int RangeLock(int fd, short type, uint64_t start, uint64_t length, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  // A signal can break off the call with EINTR before the lock is settled, so that case tries
  // again.
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Null stands for an unknown handle, one that is not a disk file, or a failed fstat; callers
// report all three as an invalid handle.
std::shared_ptr<FileObject> LockableFile(HANDLE handle, struct stat* st) {
  auto file = LookupHandleAs<FileObject>(handle);
  if (!file || file->kind() != FileObject::Kind::kDisk || ::fstat(file->fd(), st) != 0)
    return nullptr;
  return file;
}

// Widened before the shift, as a 32-bit value cannot be shifted by 32: high 1 and low 0x10 give
// 0x100000010.
uint64_t RangeStart(const OVERLAPPED* ov) {
  return (uint64_t{ov->OffsetHigh} << 32) | ov->Offset;
}

}  // namespace

// Clears the table only. It must run before the object's address can be used again, or a new file
// there would seem to own these ranges.
void ReleaseFileLocksOf(const FileObject* file) {
  LockTable& table = TheLockTable();
  std::lock_guard<std::mutex> lock(table.mu);
  bool any = false;
  for (auto it = table.held.begin(); it != table.held.end();) {
    if (it->owner == file) {
      it = table.held.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) table.released.notify_all();
}

}  // namespace sim::win32

using sim::win32::Fail;
using sim::win32::HeldRange;

BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                DWORD nNumberOfBytesToLockHigh, LPOVERLAPPED lpOverlapped) {
  if (dwReserved != 0 || lpOverlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  auto file = sim::win32::LockableFile(hFile, &st);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  const bool exclusive = dwFlags & LOCKFILE_EXCLUSIVE_LOCK;
  const bool wait = !(dwFlags & LOCKFILE_FAIL_IMMEDIATELY);
  HeldRange wanted{st.st_dev,
                   st.st_ino,
                   sim::win32::RangeStart(lpOverlapped),
                   (uint64_t{nNumberOfBytesToLockHigh} << 32) | nNumberOfBytesToLockLow,
                   exclusive,
                   file.get()};
  auto& table = sim::win32::TheLockTable();
  {
    std::unique_lock<std::mutex> lock(table.mu);
    if (!wait && Conflicts(table, wanted)) return Fail(ERROR_LOCK_VIOLATION);
    // The check and the insertion share one hold of the mutex, so two conflicting requests cannot
    // both be admitted. The system lock is taken after it is let go, so a wait for another process
    // does not stop other threads from unlocking.
    table.released.wait(lock, [&] { return !Conflicts(table, wanted); });
    table.held.push_back(wanted);
  }
  // Admitted in this process; now the other processes.
  int err = sim::win32::RangeLock(file->fd(), exclusive ? F_WRLCK : F_RDLCK, wanted.start,
                                  wanted.length, wait);
  if (err == 0) {
    lpOverlapped->Internal = 0;
    lpOverlapped->InternalHigh = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  {
    // The system refused the range, so the entry made above is taken back and waiters that it held
    // up are woken.
    std::lock_guard<std::mutex> lock(table.mu);
    for (auto it = table.held.begin(); it != table.held.end(); ++it) {
      if (it->owner == wanted.owner && it->start == wanted.start && it->length == wanted.length) {
        table.held.erase(it);
        break;
      }
    }
    table.released.notify_all();
  }
  if (err == EAGAIN || err == EACCES) return Fail(ERROR_LOCK_VIOLATION);
  return sim::win32::FailFromErrno(err);
}

BOOL UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                  DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped) {
  if (dwReserved != 0 || lpOverlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  auto file = sim::win32::LockableFile(hFile, &st);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  const uint64_t start = sim::win32::RangeStart(lpOverlapped);
  const uint64_t length = (uint64_t{nNumberOfBytesToUnlockHigh} << 32) | nNumberOfBytesToUnlockLow;
  auto& table = sim::win32::TheLockTable();
  std::lock_guard<std::mutex> lock(table.mu);
  for (auto it = table.held.begin(); it != table.held.end(); ++it) {
    // Only an exact match counts; part of a locked range cannot be released.
    if (it->owner == file.get() && it->start == start && it->length == length) {
      // The system lock goes first: once the entry is gone another handle of this process may be
      // admitted, and its own system lock must not run into this one.
      sim::win32::RangeLock(file->fd(), F_UNLCK, start, length, false);
      table.held.erase(it);
      table.released.notify_all();
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }
  return Fail(ERROR_NOT_LOCKED);
}
