// Identities of the configuration and of its objects.
//
// The configuration is named by a pair of random 64-bit values. Every
// physical drive, drive group and virtual drive record carries a 64-bit uuid:
// the milliseconds since 2021-01-01 00:00 local time in bits 63..22, 8
// pseudo-random bits in bits 13..6 and the object type in bits 5..0. No two
// object uuids of one process share a millisecond.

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
