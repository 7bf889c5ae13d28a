// Windows error codes for POSIX errno values.

#ifndef TOLVA_SIM_WIN32_ERROR_MAP_H_
#define TOLVA_SIM_WIN32_ERROR_MAP_H_

#include <windows.h>

namespace sim::win32 {

DWORD WinErrorFromErrno(int err);
// The error a failed process start reports, as the process loader words it.
DWORD WinErrorFromSpawnErrno(int err);

// Sets the last error from errno and returns FALSE, for the common tail of a
// failed call.
BOOL FailFromErrno(int err);
BOOL Fail(DWORD error);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_ERROR_MAP_H_
