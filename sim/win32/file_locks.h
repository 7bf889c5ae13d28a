// Byte-range locks of LockFileEx and UnlockFileEx. A lock belongs to the
// handle that took it: another request for an overlapping range waits (or
// fails at once) whether it comes from another process, another thread or the
// same handle, as on Windows. Inside a process the locks are kept in one table;
// across processes each is an open-file-description lock on the handle's
// descriptor, so the system drops it when the process ends.

#ifndef TOLVA_SIM_WIN32_FILE_LOCKS_H_
#define TOLVA_SIM_WIN32_FILE_LOCKS_H_

#include <cstdint>

namespace sim::win32 {

class FileObject;

// The locks a handle still holds when it closes are released with it.
void ReleaseFileLocksOf(const FileObject* file);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_FILE_LOCKS_H_
