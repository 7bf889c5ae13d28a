// The descriptors behind sddl.h: what the simulated file system takes from them.

#ifndef TOLVA_SIM_WIN32_SECURITY_DESCRIPTOR_H_
#define TOLVA_SIM_WIN32_SECURITY_DESCRIPTOR_H_

#include <sys/types.h>

namespace sim::win32 {

// The permission bits of a file created with `descriptor` (null: the default bits).
mode_t CreationMode(const void* descriptor);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_SECURITY_DESCRIPTOR_H_
