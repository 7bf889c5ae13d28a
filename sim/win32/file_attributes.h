// Windows file attributes of host files. The read-only attribute is the
// owner's write permission; the others live in the extended attribute
// "user.win.attrib" where the file system keeps extended attributes.

#ifndef TOLVA_SIM_WIN32_FILE_ATTRIBUTES_H_
#define TOLVA_SIM_WIN32_FILE_ATTRIBUTES_H_

#include <filesystem>

#include <windows.h>

namespace sim::win32 {

// INVALID_FILE_ATTRIBUTES with errno set when the file does not exist.
DWORD ReadAttributes(const std::filesystem::path& host);
// Returns 0 or an errno value.
int WriteAttributes(const std::filesystem::path& host, DWORD attributes);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_FILE_ATTRIBUTES_H_
