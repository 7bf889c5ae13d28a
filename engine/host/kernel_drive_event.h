// The drive events that the kernel library raises on the virtual NVMe
// controller's device: a 32-bit event type and the drive's NQN.

#ifndef TOLVA_ENGINE_HOST_KERNEL_DRIVE_EVENT_H_
#define TOLVA_ENGINE_HOST_KERNEL_DRIVE_EVENT_H_

#include <guiddef.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolva {

// {9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}: the kernel library's drive events.
inline constexpr GUID kKernelEventGuid = {
    0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

// The event types of the kernel library's drive events.
enum KernelEventType : uint32_t {
  kPdAdded = 0,
  kPdRemoved = 1,
  kPdReset = 2,
  kPdError = 3,
  kCtlrEvent = 4,
};

// Longest NQN a drive event carries.
inline constexpr size_t kEventNqnBytes = 223;

// Reads a kernel drive event out of its custom data (`size` bytes): the type
// and the NQN, which ends at a zero byte or after kEventNqnBytes. False when
// the data is too short to hold a type.
bool ParseKernelEvent(const uint8_t* data, size_t size, uint32_t* type, std::string* nqn);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_KERNEL_DRIVE_EVENT_H_
