#include "mgr/internal/common/uuid.h"

#include <thread>

#include "mgr/internal/common/numbers.h"

namespace tolvamgr::common {

uint64_t UuidGenerator::Next(uint8_t type) {
  // Kept until the id is out: two calls never make ids at once.
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t now = clock_() - kUuidBaseMillis;
  while (now == last_) {
    sleep_(std::chrono::milliseconds(1));
    now = clock_() - kUuidBaseMillis;
  }
  last_ = now;
  return now << TIME_SHIFT | type;
}

uint64_t GenUuid(uint8_t type) {
  static UuidGenerator generator(
      GetTimeNow, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  return generator.Next(type);
}

uint64_t GetUuidTimestamp(uint64_t id) {
  return kUuidBaseMillis + ((id & TIME_MASK) >> TIME_SHIFT);
}

}  // namespace tolvamgr::common
