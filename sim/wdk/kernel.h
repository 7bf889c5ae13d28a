// The simulated kernel as tests and the rest of the simulated host see it:
// the drivers it has loaded, what reached them, the debug output, the pool and
// the mappings that are still alive, and the faults a test can inject into
// kernel services.
//
// Drivers are shared libraries in the driver directory (TOLVA_SIM_DRIVERS, by
// default the build's "drivers" folder), one per service: "<service>.sys".
// A driver's imports are the driver images it links against; they are loaded
// first (an export library gets DllInitialize) and unloaded last (DllUnload
// once no importer is left). A process hosts the kernel when it opens a device
// whose bound driver is such a service: the first open loads the driver,
// calls DriverEntry and the driver's AddDevice for the device, and from then
// on the device's requests reach the driver as IRPs.

#ifndef TOLVA_SIM_WDK_KERNEL_H_
#define TOLVA_SIM_WDK_KERNEL_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class DeviceObject;
struct Device;

// What KeBugCheckEx raises by default.
struct __attribute__((visibility("default"))) BugCheck : std::runtime_error {
  explicit BugCheck(uint32_t c) : std::runtime_error("bug check " + std::to_string(c)), code(c) {}
  uint32_t code;
};

struct DebugLine {
  uint32_t component;
  uint32_t level;
  std::string text;
};

// One device control as the driver received it.
struct ControlRecord {
  std::string instance_id;
  uint32_t control_code;
  std::vector<uint8_t> input;
  size_t output_size;
};

// Pool tags as the kernel prints them: four characters, first in the low byte.
constexpr uint32_t PoolTag(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

class Kernel {
 public:
  static Kernel& Instance();

  // Starts the driver bound to `device` on first use and returns the object
  // that turns the device's requests into IRPs; null when the device has no
  // loadable driver.
  std::shared_ptr<DeviceObject> StartDevice(const Device& device);
  // After a driver install on `device`: removes the stack the kernel had
  // started on it, then starts the new driver when it is a loadable image
  // and the kernel is up. A stack that already runs the new driver (a use of
  // the device after the binding changed started it) stays.
  void RestartDevice(const Device& device);
  // The device's hardware went and came back (hot plug): whatever stack saw
  // it go is removed, and its driver starts again as for RestartDevice.
  void ReinsertDevice(const Device& device);
  // Loads a driver image and its imports without a device (tests).
  bool LoadDriver(std::string_view service);
  // Removes every device, unloads every driver and export library (newest
  // first) and drops the devices' objects from the device-object table.
  void Shutdown();
  std::vector<std::string> LoadedImages() const;
  // An export of the loaded image of `service` ("tolvadriver_dll"), or null
  // when no such image is loaded (tests call a library's entry points).
  void* ImageExport(std::string_view service, const char* symbol) const;
  void SetDriverDirectory(const std::filesystem::path& dir);
  std::filesystem::path DriverDirectory() const;

  // Device controls sent to drivers, recorded from the first
  // ClearControlRequests on: a process that never asks for the record (the
  // engine, which sends thousands at start) keeps none.
  std::vector<ControlRecord> ControlRequests() const;
  void ClearControlRequests();

  // Runs every queued work item and waits until none is left.
  void DrainWorkItems();
  // The user process of this host ends: process notifications run and every
  // mapping still held in it is removed; then a new process takes its place.
  void EndCurrentProcess();

  std::function<void(uint32_t code)> bug_check_handler;  // default: throw BugCheck

  struct Impl;
  Impl& impl();

 private:
  Kernel();
};

namespace kernel {

std::vector<DebugLine> DebugLines();
// The texts of all lines joined in order (a message printed in several
// parts reads as one).
std::string DebugText();
void ClearDebugLines();

// Live pool allocations, of one tag or (tag 0) of every tag.
size_t LivePoolAllocations(uint32_t tag = 0);
// Mappings into the process and system-space mappings still alive.
size_t LiveUserMappings();
size_t LiveSystemMappings();
size_t LiveReservations();
uint64_t AllocatedPhysicalBytes();

// The next calls of `service` (e.g. "MmAllocateContiguousNodeMemory") fail:
// `skip` calls succeed first, then `count` calls fail (-1: all).
void FailCalls(std::string_view service, int skip, int count = 1);
void ClearCallFaults();
// Used by the kernel's services: true when this call is to fail.
bool ShouldFail(std::string_view service);

}  // namespace kernel
}  // namespace sim

#endif  // TOLVA_SIM_WDK_KERNEL_H_
