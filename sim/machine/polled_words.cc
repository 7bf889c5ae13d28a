#include "sim/machine/polled_words.h"

#include <atomic>
#include <cstddef>

#include "sim/machine/futex_word.h"
#include "sim/machine/sleep_watch.h"

namespace sim {
namespace {

// Sleepers by the place of their word in its page: a page holds 1024 words.
// Each count has a cache line of its own: sleepers on the entries of
// different rings, and the writers that look at their counts, would
// otherwise contend for lines of sixteen counts.
constexpr size_t kPlaces = 1024;
struct alignas(64) Sleepers {
  std::atomic<uint32_t> count{0};
};
Sleepers g_sleepers[kPlaces];

std::atomic<uint32_t>& SleepersAt(const volatile void* word) {
  return g_sleepers[reinterpret_cast<uintptr_t>(word) / 4 % kPlaces].count;
}

}  // namespace

void SleepOnPolledWords(const volatile void* const* words, const uint32_t* values, int count,
                        std::chrono::nanoseconds timeout) {
  // Counted before the wait compares the words: a writer that stores after
  // that sees the count and wakes them.
  for (int i = 0; i < count; ++i) SleepersAt(words[i]).fetch_add(1, std::memory_order_seq_cst);
  WatchedWaitAny(words, values, count, timeout);
  for (int i = 0; i < count; ++i) SleepersAt(words[i]).fetch_sub(1, std::memory_order_relaxed);
}

void SleepOnPolledWord(const volatile void* word, uint32_t value,
                       std::chrono::nanoseconds timeout) {
  SleepersAt(word).fetch_add(1, std::memory_order_seq_cst);
  WatchedWait(word, value, FutexScope::kShared, timeout);
  SleepersAt(word).fetch_sub(1, std::memory_order_relaxed);
}

void WakePolledWord(const volatile void* word) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (SleepersAt(word).load(std::memory_order_relaxed) != 0) WakeWord(word);
}

void WakeOnePolledWordSleeper(const volatile void* word) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (SleepersAt(word).load(std::memory_order_relaxed) != 0) WakeOneWaiter(word);
}

}  // namespace sim
