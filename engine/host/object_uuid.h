// Identities of the configuration and of its objects.
//
// The configuration's name is two random 64-bit values. The records of
// physical drives, drive groups and virtual drives each carry a 64-bit uuid:
// bits 63..22 count milliseconds from 2021-01-01 00:00 local time, bits 13..6
// are pseudo-random (8 bits) and bits 5..0 give the object type. A process
// never hands out two object uuids in the same millisecond.

#ifndef TOLVA_ENGINE_HOST_OBJECT_UUID_H_
#define TOLVA_ENGINE_HOST_OBJECT_UUID_H_

#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/platform/clock.h"

namespace tolva {

inline constexpr uint64_t kRandomIdMin = uint64_t{1} << 61;
inline constexpr uint64_t kRandomIdMax = uint64_t{1} << 62;

// One value drawn uniformly from [2^61, 2^62] by a 64-bit Mersenne Twister
// seeded from the system's random device.
uint64_t NewRandomId();

inline constexpr uint32_t kUuidTypePhysicalDrive = 0;
inline constexpr uint32_t kUuidTypeDriveGroup = 1;
inline constexpr uint32_t kUuidTypeVirtualDrive = 2;

class ObjectUuidMaker {
 public:
  using Seeder = std::function<unsigned()>;  // seed of one pseudo-random draw

  // The system's clock and the performance counter's position within the
  // current second in nanoseconds.
  ObjectUuidMaker();
  // `clock` tells the time and waits 1 ms when two uuids would share one.
  ObjectUuidMaker(Clock* clock, Seeder seed);

  uint64_t Make(uint32_t type);

 private:
  std::mutex mutex_;
  Clock* const clock_;
  const Seeder seed_;
  int64_t last_ms_ = -1;
};

// The process-wide maker's next uuid for `type`.
uint64_t NewObjectUuid(uint32_t type);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_OBJECT_UUID_H_
