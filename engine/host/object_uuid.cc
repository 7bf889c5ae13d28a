/*
 * Draws random 64-bit values and builds object uuids from wall-clock milliseconds, a pseudo-random
 * byte and a type. NewObjectUuid feeds every request to one maker, whose mutex covers the wait,
 * the seeding and the draw, so callers pass through one at a time.
 */
#include "engine/host/object_uuid.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>

#include <spdlog/spdlog.h>

namespace tolva {
namespace {

// 2021-01-01 00:00:00 in the local time zone, as milliseconds since 1970;
// computed once.
int64_t EpochMillis() {
  static const int64_t epoch = [] {
    std::tm start = {};
    start.tm_year = 2021 - 1900;
    start.tm_mon = 0;
    start.tm_mday = 1;
    // Leaves it to mktime whether daylight saving applies on that date, which differs by time
    // zone.
    start.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&start)) * 1000;
  }();
  return epoch;
}

int64_t MillisSince2021(Clock* clock) {
  return clock->WallMillis() - EpochMillis();
}

// The counter's position within the current second, in nanoseconds, rounded.
unsigned CounterSeed() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
    spdlog::error("QueryPerformanceFrequency failed: {}", GetLastError());
    return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  if (!QueryPerformanceCounter(&counter)) {
    spdlog::error("QueryPerformanceCounter failed: {}", GetLastError());
    return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  int64_t f = frequency.QuadPart;
  // Taking the remainder first keeps the product small: at 10 MHz, 12345678 counts leave 2345678,
  // which is 234567800 ns.
  int64_t ns = ((counter.QuadPart % f) * 1000000000 + f / 2) / f;
  // Rounding up can reach a full second, which wraps to 0.
  if (ns >= 1000000000) ns -= 1000000000;
  return static_cast<unsigned>(ns);
}

}  // namespace

uint64_t NewRandomId() {
  std::random_device device;
  std::mt19937_64 engine(device());
  std::uniform_int_distribution<uint64_t> range(kRandomIdMin, kRandomIdMax);
  return range(engine);
}

ObjectUuidMaker::ObjectUuidMaker() : ObjectUuidMaker(Clock::Default(), CounterSeed) {}

ObjectUuidMaker::ObjectUuidMaker(Clock* clock, Seeder seed)
    : clock_(clock), seed_(std::move(seed)) {}

uint64_t ObjectUuidMaker::Make(uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t ms = MillisSince2021(clock_);
  while (ms == last_ms_) {
    clock_->Sleep(std::chrono::milliseconds(1));
    ms = MillisSince2021(clock_);
  }
  last_ms_ = ms;
  std::srand(seed_());
  uint64_t random = static_cast<uint64_t>(std::rand()) & 0xFF;
  // For ms 1, random 2 and type 1 this gives 4194304 + 128 + 1 = 4194433. Bits 21 to 14 stay zero,
  // and the type is cut to 6 bits.
  return static_cast<uint64_t>(ms) << 22 | random << 6 | (type & 0x3F);
}

uint64_t NewObjectUuid(uint32_t type) {
  static ObjectUuidMaker maker;
  return maker.Make(type);
}

}  // namespace tolva
