#include "sim/machine/polled_words.h"

#include <algorithm>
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
Sleepers g_sleepers_by_place[kPlaces];

size_t PlaceOf(const volatile void* word) {
  return reinterpret_cast<uintptr_t>(word) / 4 % kPlaces;
}

std::atomic<uint32_t>& SleepersAt(const volatile void* word) {
  return g_sleepers_by_place[PlaceOf(word)].count;
}

// A thread that sleeps on several words at once (a GPU block on its queues'
// doorbells and its members' completions) sleeps on a private word of its
// own, with the places of the words it watches set in its slot: the
// kernel's wait on a vector of shared futexes looks up every word's page
// and allocates the vector at every sleep, which cost the blocks more than
// their work. A writer wakes each such sleeper that watches a word at its
// word's place; one that watches another word of the same place wakes for
// nothing and looks again.
constexpr int kManyWordSleepers = 64;
struct alignas(64) ManyWordSleeper {
  std::atomic<uint32_t> wake{0};  // the futex word
  std::atomic<uint32_t> sleeping{0};
  std::atomic<uint64_t> places[kPlaces / 64] = {};
};
ManyWordSleeper g_many[kManyWordSleepers];
std::atomic<bool> g_many_taken[kManyWordSleepers];
std::atomic<int> g_many_end{0};       // every slot taken lies below
std::atomic<int> g_many_sleeping{0};  // sleepers in the slots now

// The calling thread's slot, taken at its first sleep on several words and
// given back when it ends; null when every slot is taken.
class ManyWordSlot {
 public:
  ~ManyWordSlot() {
    if (index_ >= 0) g_many_taken[index_].store(false, std::memory_order_release);
  }
  ManyWordSleeper* Get() {
    if (index_ < 0 && !tried_) Take();
    return index_ >= 0 ? &g_many[index_] : nullptr;
  }

 private:
  void Take() {
    tried_ = true;
    for (int i = 0; i < kManyWordSleepers; ++i) {
      if (g_many_taken[i].exchange(true, std::memory_order_acq_rel)) continue;
      index_ = i;
      int end = g_many_end.load(std::memory_order_relaxed);
      while (end < i + 1 && !g_many_end.compare_exchange_weak(end, i + 1)) {
      }
      return;
    }
  }

  int index_ = -1;
  bool tried_ = false;
};

thread_local ManyWordSlot t_many_slot;

uint32_t Load(const volatile void* word) {
  return *static_cast<const volatile uint32_t*>(word);
}

void SleepInSlot(ManyWordSleeper* me, const volatile void* const* words, const uint32_t* values,
                 int count, std::chrono::nanoseconds timeout) {
  for (int i = 0; i < count; ++i) {
    const size_t place = PlaceOf(words[i]);
    me->places[place / 64].fetch_or(uint64_t{1} << (place % 64), std::memory_order_relaxed);
  }
  const uint32_t seen = me->wake.load(std::memory_order_relaxed);
  me->sleeping.store(1, std::memory_order_relaxed);
  g_many_sleeping.fetch_add(1, std::memory_order_relaxed);
  // Published before the words are compared: a writer that stores after
  // that sees the slot and wakes it (its wake then differs from `seen`).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool unchanged = true;
  for (int i = 0; i < count && unchanged; ++i) unchanged = Load(words[i]) == values[i];
  if (unchanged) WatchedWait(&me->wake, seen, FutexScope::kPrivate, timeout);
  g_many_sleeping.fetch_sub(1, std::memory_order_relaxed);
  me->sleeping.store(0, std::memory_order_relaxed);
  for (auto& bits : me->places) bits.store(0, std::memory_order_relaxed);
}

// After the fence of the writer.
void WakeManyWordSleepers(const volatile void* word) {
  if (g_many_sleeping.load(std::memory_order_relaxed) == 0) return;
  const size_t place = PlaceOf(word);
  const uint64_t bit = uint64_t{1} << (place % 64);
  const int end = std::min(g_many_end.load(std::memory_order_acquire), kManyWordSleepers);
  for (int i = 0; i < end; ++i) {
    ManyWordSleeper& s = g_many[i];
    if (s.sleeping.load(std::memory_order_relaxed) == 0) continue;
    if ((s.places[place / 64].load(std::memory_order_relaxed) & bit) == 0) continue;
    s.wake.fetch_add(1, std::memory_order_relaxed);
    WakePrivateWord(&s.wake);
  }
}

}  // namespace

void SleepOnPolledWords(const volatile void* const* words, const uint32_t* values, int count,
                        std::chrono::nanoseconds timeout) {
  if (count <= 0 || timeout.count() <= 0) return;
  if (ManyWordSleeper* me = t_many_slot.Get())
    return SleepInSlot(me, words, values, count, timeout);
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
  WakeManyWordSleepers(word);
}

void WakeOnePolledWordSleeper(const volatile void* word) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (SleepersAt(word).load(std::memory_order_relaxed) != 0) WakeOneWaiter(word);
  WakeManyWordSleepers(word);
}

}  // namespace sim
