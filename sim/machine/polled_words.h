// Words of simulated memory that a device writes for a poller and wakes no
// one for (a completion entry of a queue without interrupts, a doorbell the
// host stores). Hardware pollers spin; simulated ones sleep on the words
// instead, counted here by the word's place in its page (the same in every
// mapping of the page), so that the writing agent makes the wake-up call only
// while one sleeps on a word at that place. One count per process: the host
// executable carries it for its drivers.

#ifndef TOLVA_SIM_MACHINE_POLLED_WORDS_H_
#define TOLVA_SIM_MACHINE_POLLED_WORDS_H_

#include <chrono>
#include <cstdint>

namespace sim {

// Sleeps while each of the `count` words holds its value (at most 128), at
// most about `timeout` (the bound is kept by the sleep watcher, to within
// two of its ticks: see sleep_watch.h).
void SleepOnPolledWords(const volatile void* const* words, const uint32_t* values, int count,
                        std::chrono::nanoseconds timeout);
// The same for one word.
void SleepOnPolledWord(const volatile void* word, uint32_t value, std::chrono::nanoseconds timeout);

// After the store to `word`: wakes its sleepers, if any sleeps there.
void WakePolledWord(const volatile void* word);
// After the store to `word`: wakes one of its sleepers, for a word that many
// watch when any one of them can take what the write brings.
void WakeOnePolledWordSleeper(const volatile void* word);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_POLLED_WORDS_H_
