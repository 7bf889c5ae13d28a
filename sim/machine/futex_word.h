// Sleeping on a 32-bit word of memory that another agent of the simulated
// machine writes (a doorbell, a completion entry): the writer stores, then
// wakes the word. The futexes are shared ones, so that two mappings of the
// same memory meet on the same word.

#ifndef TOLVA_SIM_MACHINE_FUTEX_WORD_H_
#define TOLVA_SIM_MACHINE_FUTEX_WORD_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace sim {

inline timespec FutexTimeout(std::chrono::nanoseconds timeout) {
  if (timeout.count() < 0) timeout = std::chrono::nanoseconds(0);
  return timespec{static_cast<time_t>(timeout.count() / 1'000'000'000),
                  static_cast<long>(timeout.count() % 1'000'000'000)};
}

// A timeout of WaitWord that arms no timer: the sleep ends only on a wake-up,
// a signal or a changed value.
inline constexpr std::chrono::nanoseconds kNoTimeout = std::chrono::nanoseconds::max();

// A FUTEX_WAIT-kind `op` on `word` while it holds `value`, at most `timeout`.
inline void FutexWait(const volatile void* word, int op, uint32_t value,
                      std::chrono::nanoseconds timeout) {
  timespec ts = FutexTimeout(timeout);
  ::syscall(SYS_futex, const_cast<void*>(word), op, value, timeout == kNoTimeout ? nullptr : &ts,
            nullptr, 0);
}

// Sleeps while `*word` holds `value`, at most `timeout`; a wake-up, a signal
// or a changed value end it early.
inline void WaitWord(const volatile void* word, uint32_t value, std::chrono::nanoseconds timeout) {
  FutexWait(word, FUTEX_WAIT, value, timeout);
}

// The same on a word of this process's memory only (a private futex, which
// the kernel finds without looking up the mapping).
inline void WaitPrivateWord(const volatile void* word, uint32_t value,
                            std::chrono::nanoseconds timeout) {
  FutexWait(word, FUTEX_WAIT_PRIVATE, value, timeout);
}

// Sleeps while each of the `count` words holds its value (at most 128
// words), at most `timeout`.
inline void WaitAnyWord(const volatile void* const* words, const uint32_t* values, int count,
                        std::chrono::nanoseconds timeout) {
  constexpr int kMaxWords = FUTEX_WAITV_MAX;
  if (count <= 0) return;
  if (count > kMaxWords) count = kMaxWords;
  futex_waitv waits[kMaxWords] = {};
  for (int i = 0; i < count; ++i) {
    waits[i].val = values[i];
    waits[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
    waits[i].flags = FUTEX_32;
  }
  if (timeout == kNoTimeout) {
    ::syscall(SYS_futex_waitv, waits, count, 0, nullptr, CLOCK_MONOTONIC);
    return;
  }
  // The limit of futex_waitv is an absolute time on the given clock.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec ts = FutexTimeout(std::chrono::seconds(now.tv_sec) +
                             std::chrono::nanoseconds(now.tv_nsec) + timeout);
  ::syscall(SYS_futex_waitv, waits, count, 0, &ts, CLOCK_MONOTONIC);
}

// Wakes one thread sleeping on `word`: for a word that many agents watch
// when any one of them can take what the write brings.
inline void WakeOneWaiter(const volatile void* word) {
  ::syscall(SYS_futex, const_cast<void*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Wakes every thread sleeping on `word`.
inline void WakeWord(const volatile void* word) {
  ::syscall(SYS_futex, const_cast<void*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Wakes every thread sleeping on `word` of this process's memory only.
inline void WakePrivateWord(const volatile void* word) {
  ::syscall(SYS_futex, const_cast<void*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_FUTEX_WORD_H_
