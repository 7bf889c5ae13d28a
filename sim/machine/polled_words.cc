#include "sim/machine/polled_words.h"

#include <atomic>

#include "sim/machine/futex_word.h"

namespace sim {
namespace {

alignas(64) std::atomic<uint32_t> g_sleepers{0};

}  // namespace

void SleepOnPolledWords(const volatile void* const* words, const uint32_t* values, int count,
                        std::chrono::nanoseconds timeout) {
  // Counted before the wait compares the words: a writer that stores after
  // that sees the count and wakes them.
  g_sleepers.fetch_add(1, std::memory_order_seq_cst);
  WaitAnyWord(words, values, count, timeout);
  g_sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void WakePolledWord(const volatile void* word) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (g_sleepers.load(std::memory_order_relaxed) != 0) WakeWord(word);
}

}  // namespace sim
