// The drive registry as the rest of the library uses it: set-up at load, and
// the registered drives' register windows and doorbell pages as ranges that
// a process may map.

#ifndef TOLVA_KERNEL_TOLVADRIVER_DLL_DRIVE_REGISTRY_H_
#define TOLVA_KERNEL_TOLVADRIVER_DLL_DRIVE_REGISTRY_H_

#include <cstdint>

namespace tolvadrv {

// Every id and slot free, no virtual NVMe registration, as at load.
void InitRegistry();

// True when a registered drive's register window (its physical address and
// length) or doorbell page (its physical address, 4096 bytes) is named by
// `address` and `length`; `kaddr` is then its system address, which is 0
// while the drive's record lacks it. Slots are read without their locks.
bool FindDriveRange(uint64_t address, uint64_t length, uint64_t* kaddr);

}  // namespace tolvadrv

#endif  // TOLVA_KERNEL_TOLVADRIVER_DLL_DRIVE_REGISTRY_H_
