// Hiding a disk from Windows (read-only and offline) and giving it back,
// with its volumes locked and dismounted around each change.

#ifndef TOLVA_ENGINE_PLATFORM_DISK_ATTRIBUTES_H_
#define TOLVA_ENGINE_PLATFORM_DISK_ATTRIBUTES_H_

#include <string>

namespace tolva {

// Set: read-only, then offline; clear: writable, then online. 0; -11 when
// the disk cannot be opened; -5 when Windows refused a change (every step is
// still tried).
int set_disk_attributes(const std::string& path, bool set);

// Sets or clears the read-only attribute alone. 0, -11 or -5 as above.
int set_disk_readonly(const std::string& path, bool set);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_DISK_ATTRIBUTES_H_
