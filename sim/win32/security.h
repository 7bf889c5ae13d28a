// What a security descriptor given to CreateFile or CreateDirectory means for
// the host file it creates (see sddl.h).

#ifndef TOLVA_SIM_WIN32_SECURITY_H_
#define TOLVA_SIM_WIN32_SECURITY_H_

#include <sys/types.h>

#include <windows.h>

#include <string_view>

namespace sim::win32 {

// Whether a DACL in SDDL form ("D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)")
// grants access only to LocalSystem, the administrators, the owner or the
// creator owner.
bool GrantsOwnersOnly(std::string_view sddl);

// The host permission bits of a file or folder created with `sa`: 0600 or
// 0700 when its descriptor grants owners only, `fallback` otherwise.
mode_t CreationMode(const SECURITY_ATTRIBUTES* sa, bool directory, mode_t fallback);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_SECURITY_H_
