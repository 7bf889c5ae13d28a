#include "sim/machine/sleep_watch.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/machine/futex_word.h"

namespace sim {
namespace {

using namespace std::chrono;

// Nobody wakes these sleepers and nobody changes their words: only the
// watcher ends their sleeps (a fault hangs the test). Each kind of sleep, one
// sleeper and many at once on one word and on words of their own, and more
// sleepers than the watcher has watches (the rest keep timers).
TEST(SleepWatch, EndsEverySleepWhoseBoundPassedWithoutAWakeUp) {
  enum class Kind { kShared, kPrivate, kAnyOfThree };
  struct Case {
    const char* name;
    Kind kind;
    int sleepers;
    bool same_word;
  };
  const Case cases[] = {
      {"one on a shared word", Kind::kShared, 1, false},
      {"one on a private word", Kind::kPrivate, 1, false},
      {"one on any of three words", Kind::kAnyOfThree, 1, false},
      {"many on one private word", Kind::kPrivate, 16, true},
      {"many on words of their own", Kind::kAnyOfThree, 16, false},
      {"more than the watches", Kind::kShared, 600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> words(3 * c.sleepers, 7);
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.sleepers; ++i) {
      uint32_t* mine = &words[c.same_word ? 0 : 3 * i];
      threads.emplace_back([&, mine] {
        auto bound = milliseconds(3);
        if (c.kind == Kind::kAnyOfThree) {
          const volatile void* any[3] = {mine, mine + 1, mine + 2};
          uint32_t values[3] = {7, 7, 7};
          WatchedWaitAny(any, values, 3, bound);
        } else {
          auto scope = c.kind == Kind::kPrivate ? FutexScope::kPrivate : FutexScope::kShared;
          WatchedWait(mine, 7, scope, bound);
        }
        ended.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ended.load(), c.sleepers);
  }
}

// A wake-up of any one word ends a sleep on several, and of a private word a
// sleep on it; the bound is far, so only the wake-up can end them.
TEST(SleepWatch, AWakeUpStillEndsTheSleep) {
  uint32_t words[3] = {0, 0, 0};
  std::atomic<bool> ended{false};
  std::thread any([&] {
    const volatile void* all[3] = {&words[0], &words[1], &words[2]};
    uint32_t values[3] = {0, 0, 0};
    while (__atomic_load_n(&words[2], __ATOMIC_ACQUIRE) == 0)
      WatchedWaitAny(all, values, 3, hours(1));
    ended.store(true);
  });
  __atomic_store_n(&words[2], 1u, __ATOMIC_RELEASE);
  while (!ended.load()) {
    WakeWord(&words[2]);
    std::this_thread::sleep_for(milliseconds(1));
  }
  any.join();

  uint32_t word = 0;
  std::thread one([&] {
    while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0)
      WatchedWait(&word, 0, FutexScope::kPrivate, hours(1));
  });
  __atomic_store_n(&word, 1u, __ATOMIC_RELEASE);
  WakePrivateWord(&word);
  one.join();
}

// After a while with no bounded sleep the watcher rests; the next bounded
// sleep must wake it, or it would never end.
TEST(SleepWatch, ASleepAfterTheWatcherRestedStillEnds) {
  uint32_t word = 0;
  WatchedWait(&word, 0, FutexScope::kShared, milliseconds(2));  // the watcher runs
  std::this_thread::sleep_for(milliseconds(300));               // and rests
  for (int i = 0; i < 3; ++i) WatchedWait(&word, 0, FutexScope::kPrivate, milliseconds(2));
}

}  // namespace
}  // namespace sim
