// Words of simulated memory that a device writes for a poller and wakes no
// one for (a completion entry of a queue without interrupts). Hardware
// pollers spin; simulated ones sleep on the words instead, counted here, so
// that the writing device makes the wake-up call only while one sleeps.

#ifndef TOLVA_SIM_MACHINE_POLLED_WORDS_H_
#define TOLVA_SIM_MACHINE_POLLED_WORDS_H_

#include <chrono>
#include <cstdint>

namespace sim {

// Sleeps while each of the `count` words holds its value (at most 128), at
// most `timeout`.
void SleepOnPolledWords(const volatile void* const* words, const uint32_t* values, int count,
                        std::chrono::nanoseconds timeout);

// After the store to `word`: wakes its sleepers, if any agent sleeps.
void WakePolledWord(const volatile void* word);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_POLLED_WORDS_H_
