// Futex sleeps whose bound is kept by one watching thread of the process
// rather than by a timer of each sleep. In this virtual machine arming and
// cancelling a high-resolution timer costs the sleeper several times what the
// sleep and its wake-up cost without one, and the sleepers of the data path
// almost always end on a wake-up: the bound is there for a wake-up that got
// lost or a store that announces nothing. The watcher looks every
// kSleepWatchTick while someone sleeps with a bound, and wakes each sleeper
// whose bound has passed: a bound is kept to within two ticks (the look that
// finds it passed, and one more if that wake-up came just before the sleeper
// reached the futex). A wake-up of the watcher is one more spurious wake-up
// to the sleeper, which each sleeper's loop tolerates anyway. One watcher per
// process: the host executable carries it for its drivers.

#ifndef TOLVA_SIM_MACHINE_SLEEP_WATCH_H_
#define TOLVA_SIM_MACHINE_SLEEP_WATCH_H_

#include <chrono>
#include <cstdint>

namespace sim {

inline constexpr std::chrono::microseconds kSleepWatchTick{1000};

// Whether the futex word is reached through one process's memory only
// (a private futex) or may be woken through another mapping (shared).
enum class FutexScope { kShared, kPrivate };

// Sleeps while `*word` holds `value`, until a wake-up of the word or about
// `timeout` (kNoTimeout: no bound).
void WatchedWait(const volatile void* word, uint32_t value, FutexScope scope,
                 std::chrono::nanoseconds timeout);

// Sleeps while each of the `count` shared words holds its value (at most
// 128), until a wake-up of any of them or about `timeout`.
void WatchedWaitAny(const volatile void* const* words, const uint32_t* values, int count,
                    std::chrono::nanoseconds timeout);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_SLEEP_WATCH_H_
