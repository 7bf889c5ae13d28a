/*
 * Translates POSIX errno values into Windows error codes with one switch, in which several errno
 * values can share a code and an unlisted one becomes ERROR_GEN_FAILURE. A second switch overrides
 * a few values for process starts and hands the rest to the first. The two BOOL helpers store a
 * code with SetLastError and return FALSE, so a caller can fail in a single return statement.
 */
#include "sim/win32/error_map.h"

#include <cerrno>

namespace sim::win32 {

DWORD WinErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EBUSY:
      return ERROR_BUSY;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EPIPE:
      return ERROR_NO_DATA;
    case EAGAIN:
      return ERROR_NO_DATA;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
      return ERROR_DEV_NOT_EXIST;
    case ETIMEDOUT:
      return ERROR_SEM_TIMEOUT;
    case ENOSYS:
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case ESPIPE:
      return ERROR_SEEK;
    case ELOOP:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

DWORD WinErrorFromSpawnErrno(int err) {
  switch (err) {
    // A missing folder also reads as a missing file here, while the general table turns ENOTDIR
    // into ERROR_PATH_NOT_FOUND.
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    default:
      return WinErrorFromErrno(err);
  }
}

BOOL FailFromErrno(int err) {
  SetLastError(WinErrorFromErrno(err));
  return FALSE;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace sim::win32
