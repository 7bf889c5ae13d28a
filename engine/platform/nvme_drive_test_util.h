// Tests: plays the NVMe miniport towards the kernel library that the virtual
// NVMe controller driver has loaded, so that drives are registered with it and
// drive events are raised as that driver would.

#ifndef TOLVA_ENGINE_PLATFORM_NVME_DRIVE_TEST_UTIL_H_
#define TOLVA_ENGINE_PLATFORM_NVME_DRIVE_TEST_UTIL_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/platform/kernel_requests.h"

namespace sim {
class Machine;
}

namespace nvme_drive_test {

// Creates an empty machine in `folder` with NUMA nodes numbered 0 and 3 (8 GiB each), makes it
// current and sizes the simulated physical memory to match; false when the memory is refused.
bool UseMachineWithNodes0And3(const std::filesystem::path& folder);

// A test suite's set-up over that machine: in a folder of the test temp dir
// named `prefix` and the process id, with the kernel interface opened.
void OpenSuiteMachine(const std::string& prefix, std::filesystem::path* folder,
                      KernelChannel* channel);
// Closes the channel, shuts the simulated kernel down and removes the folder.
void CloseSuiteMachine(const std::filesystem::path& folder, KernelChannel* channel);

// Takes a kernel drive id and registers a drive with `nqn` and `sectors`
// (4 GPU queues, doorbell stride 4) under it; the id, or -1 when the library
// is not loaded or has no id left.
int RegisterDrive(const std::string& nqn, uint64_t sectors, bool notify);
// Unregisters the drive and gives its id back.
void UnregisterDrive(int id, bool notify);
// Raises a drive event with the first 223 bytes of `nqn`.
void SendEvent(uint32_t type, const std::string& nqn);

}  // namespace nvme_drive_test

#endif  // TOLVA_ENGINE_PLATFORM_NVME_DRIVE_TEST_UTIL_H_
