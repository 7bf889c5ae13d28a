#include "sim/machine/sleep_watch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "sim/machine/futex_word.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// After this many looks that found nobody sleeping with a bound, the watcher
// stops looking until the next such sleep: an idle process keeps no thread
// waking every tick.
constexpr int kIdleLooksBeforeRest = 100;

// What a sleeper shows the watcher: the word it sleeps on (null: awake) and
// when its bound passes. Plain atomics, so the watcher never waits for a
// sleeper and a sleeper never waits for the watcher. Each thread keeps the
// same watch for its life; a line each, as the sleepers of the data path
// run on processors of their own.
struct alignas(64) Watch {
  std::atomic<bool> taken{false};
  std::atomic<const volatile void*> word{nullptr};
  std::atomic<int64_t> until{0};  // steady-clock nanoseconds
  std::atomic<bool> private_word{false};
};
// More than the sleeping threads of the simulated machine (drives, GPU
// blocks, requesting threads); a thread beyond them sleeps on a timer.
constexpr int kWatches = 512;
Watch g_watches[kWatches];
std::atomic<int> g_watches_used{0};  // the watcher looks at these only

// Sleeps with a bound under way; the watcher rests while there are none.
alignas(64) std::atomic<uint32_t> g_bounded_sleeps{0};
alignas(64) std::atomic<uint32_t> g_resting{0};

std::mutex g_start_mu;
std::atomic<bool> g_started{false};

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void WakeExpired(int64_t now) {
  int used = g_watches_used.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    Watch& w = g_watches[i];
    const volatile void* word = w.word.load(std::memory_order_acquire);
    if (!word || w.until.load(std::memory_order_relaxed) > now) continue;
    if (w.private_word.load(std::memory_order_relaxed))
      WakePrivateWord(word);
    else
      WakeWord(word);
  }
}

// Rests until a bounded sleep begins. Pairs with BeginBoundedSleep: either
// this sees the sleep, or the sleeper sees the watcher resting and wakes it.
void Rest() {
  g_resting.store(1, std::memory_order_seq_cst);
  while (g_bounded_sleeps.load(std::memory_order_seq_cst) == 0 &&
         g_resting.load(std::memory_order_seq_cst) == 1) {
    WaitPrivateWord(&g_resting, 1, kNoTimeout);
  }
  g_resting.store(0, std::memory_order_relaxed);
}

void Watcher() {
  pthread_setname_np(pthread_self(), "sleep-watch");
  int idle_looks = 0;
  for (;;) {
    if (g_bounded_sleeps.load(std::memory_order_relaxed) != 0) {
      idle_looks = 0;
    } else if (++idle_looks >= kIdleLooksBeforeRest) {
      Rest();
      idle_looks = 0;
    }
    std::this_thread::sleep_for(kSleepWatchTick);
    WakeExpired(Nanos(Clock::now()));
  }
}

// The watcher is never stopped: it lives in the host executable, whose code
// stays for the life of the process, and touches nothing that exit destroys.
void StartWatcher() {
  if (g_started.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_start_mu);
  if (g_started.load(std::memory_order_relaxed)) return;
  static bool at_fork_set = [] {
    // A forked child has no thread but the one that forked: it starts its own.
    pthread_atfork(nullptr, nullptr, [] {
      g_started.store(false);
      g_resting.store(0);
    });
    return true;
  }();
  (void)at_fork_set;
  std::thread(Watcher).detach();
  g_started.store(true, std::memory_order_release);
}

// The thread's watch, taken at its first bounded sleep and given back when
// it ends; null when every watch is taken.
class WatchOfThread {
 public:
  WatchOfThread() {
    for (int i = 0; i < kWatches; ++i) {
      if (g_watches[i].taken.exchange(true, std::memory_order_acquire)) continue;
      watch_ = &g_watches[i];
      int used = g_watches_used.load(std::memory_order_relaxed);
      while (used < i + 1 && !g_watches_used.compare_exchange_weak(used, i + 1)) {
      }
      return;
    }
  }
  ~WatchOfThread() {
    if (watch_) watch_->taken.store(false, std::memory_order_release);
  }
  Watch* get() const { return watch_; }

 private:
  Watch* watch_ = nullptr;
};

Watch* ThisThreadsWatch() {
  thread_local WatchOfThread watch;
  return watch.get();
}

// Shows the sleep to the watcher, or returns null when the sleep must keep
// its own timer.
Watch* BeginBoundedSleep(const volatile void* word, FutexScope scope,
                         std::chrono::nanoseconds timeout) {
  Watch* w = ThisThreadsWatch();
  if (!w) return nullptr;
  StartWatcher();
  w->until.store(Nanos(Clock::now()) + timeout.count(), std::memory_order_relaxed);
  w->private_word.store(scope == FutexScope::kPrivate, std::memory_order_relaxed);
  w->word.store(word, std::memory_order_release);
  g_bounded_sleeps.fetch_add(1, std::memory_order_seq_cst);
  if (g_resting.load(std::memory_order_seq_cst) != 0 && g_resting.exchange(0) != 0)
    WakePrivateWord(&g_resting);
  return w;
}

void EndBoundedSleep(Watch* w) {
  g_bounded_sleeps.fetch_sub(1, std::memory_order_relaxed);
  w->word.store(nullptr, std::memory_order_relaxed);
}

// Timeouts this far off need no watch (and would overflow the deadline).
bool Unbounded(std::chrono::nanoseconds timeout) {
  return timeout >= std::chrono::hours(24 * 365);
}

}  // namespace

void WatchedWait(const volatile void* word, uint32_t value, FutexScope scope,
                 std::chrono::nanoseconds timeout) {
  auto wait = scope == FutexScope::kPrivate ? WaitPrivateWord : WaitWord;
  if (timeout.count() <= 0) return;
  if (Unbounded(timeout)) return wait(word, value, kNoTimeout);
  Watch* w = BeginBoundedSleep(word, scope, timeout);
  wait(word, value, w ? kNoTimeout : timeout);
  if (w) EndBoundedSleep(w);
}

void WatchedWaitAny(const volatile void* const* words, const uint32_t* values, int count,
                    std::chrono::nanoseconds timeout) {
  if (count <= 0 || timeout.count() <= 0) return;
  if (Unbounded(timeout)) return WaitAnyWord(words, values, count, kNoTimeout);
  // A wake-up of any one of the words ends the sleep on all of them.
  Watch* w = BeginBoundedSleep(words[0], FutexScope::kShared, timeout);
  WaitAnyWord(words, values, count, w ? kNoTimeout : timeout);
  if (w) EndBoundedSleep(w);
}

}  // namespace sim
