// The manager's own 64-bit ids: bits 63..22 count milliseconds from 2021-01-01 00:00:00 UTC,
// bits 21..6 are zero and bits 5..0 carry the resource type code. A process makes no two ids in
// the same millisecond, of any type.
#ifndef TOLVA_MGR_INTERNAL_COMMON_UUID_H_
#define TOLVA_MGR_INTERNAL_COMMON_UUID_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "mgr/internal/common/enums.h"

namespace tolvamgr::common {

inline constexpr int TIME_SHIFT = 22;
inline constexpr int TIME_BITS = 42;
inline constexpr uint64_t TIME_MASK = ~((uint64_t{1} << TIME_SHIFT) - 1);
inline constexpr uint64_t TIME_MAX = (uint64_t{1} << TIME_BITS) - 1;
inline constexpr int RESOURCE_BITS = 6;
inline constexpr int PRESERVED_SHIFT = 6;
inline constexpr int PRESERVED_BITS = 16;
// Unix milliseconds of the base time, 2021-01-01 00:00:00 UTC.
inline constexpr uint64_t kUuidBaseMillis = 1609459200000;

// Issues ids over an injectable clock (Unix milliseconds) and sleep.
class UuidGenerator {
 public:
  using Clock = std::function<uint64_t()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  UuidGenerator(Clock clock, Sleep sleep) : clock_(std::move(clock)), sleep_(std::move(sleep)) {}

  uint64_t Next(uint8_t type);

 private:
  const Clock clock_;
  const Sleep sleep_;
  std::mutex mutex_;
  uint64_t last_ = 0;
};

// A new id from the process-wide generator; only type codes below 64 fit.
uint64_t GenUuid(uint8_t type);
// The creation time of an id in Unix milliseconds.
uint64_t GetUuidTimestamp(uint64_t id);

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_UUID_H_
