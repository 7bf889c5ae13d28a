#include "sim/machine/polled_words.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace sim {
namespace {

using namespace std::chrono;

// One page of memory mapped twice, as the simulated host maps a DMA page for
// the kernel and again for the engine.
class TwoMappings : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = memfd_create("polled-words-test", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, 4096), 0);
    for (auto*& map : maps_) {
      void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      ASSERT_NE(p, MAP_FAILED);
      map = static_cast<uint32_t*>(p);
    }
  }
  void TearDown() override {
    for (uint32_t* map : maps_)
      if (map) munmap(map, 4096);
    if (fd_ >= 0) close(fd_);
  }

  int fd_ = -1;
  uint32_t* maps_[2] = {};
};

// A store that wakes its word ends the sleep on it at once, whichever mapping
// each side uses; a store whose wake-up is lost costs the sleeper its bound,
// no more.
TEST_F(TwoMappings, AWakeEndsTheSleepAtOnceAndALostOneAtTheBound) {
  struct Case {
    const char* name;
    bool wake;
    milliseconds bound;
    milliseconds at_least, below;
  };
  const Case cases[] = {
      {"woken through the other mapping", true, milliseconds(10'000), milliseconds(0),
       milliseconds(5'000)},
      {"wake-up lost", false, milliseconds(200), milliseconds(150), milliseconds(5'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t* word = maps_[0] + 37;
    uint32_t* alias = maps_[1] + 37;
    __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
    auto start = steady_clock::now();
    std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(20));
      __atomic_store_n(alias, 1u, __ATOMIC_RELEASE);
      if (c.wake) WakePolledWord(alias);
    });
    SleepOnPolledWord(word, 0, c.bound);
    writer.join();
    auto took = steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

// A sleep on several words ends at once when any one of them is stored and
// woken through the other mapping, by either kind of wake-up, and at its
// bound when the wake-up is lost.
TEST_F(TwoMappings, ASleepOnManyWordsEndsAtAWakeOfAnyOne) {
  struct Case {
    const char* name;
    int stored;  // index of the word the writer stores
    void (*wake)(const volatile void*);
    milliseconds bound;
    milliseconds at_least, below;
  };
  const Case cases[] = {
      {"first word, woken", 0, WakePolledWord, milliseconds(10'000), milliseconds(0),
       milliseconds(5'000)},
      {"last word, one sleeper woken", 99, WakeOnePolledWordSleeper, milliseconds(10'000),
       milliseconds(0), milliseconds(5'000)},
      {"wake-up lost", 50, nullptr, milliseconds(200), milliseconds(150), milliseconds(5'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const volatile void* words[100];
    uint32_t values[100];
    for (int i = 0; i < 100; ++i) {
      __atomic_store_n(maps_[0] + 8 * i, 0u, __ATOMIC_RELEASE);
      words[i] = maps_[0] + 8 * i;
      values[i] = 0;
    }
    auto start = steady_clock::now();
    std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(20));
      uint32_t* alias = maps_[1] + 8 * c.stored;
      __atomic_store_n(alias, 1u, __ATOMIC_RELEASE);
      if (c.wake) c.wake(alias);
    });
    SleepOnPolledWords(words, values, 100, c.bound);
    writer.join();
    auto took = steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

// A word that changed before the sleep ends it at once.
TEST_F(TwoMappings, ASleepOnManyWordsThatAreNoLongerAsSeenEndsAtOnce) {
  const volatile void* words[3] = {maps_[0] + 1, maps_[0] + 2, maps_[0] + 3};
  __atomic_store_n(maps_[1] + 3, 7u, __ATOMIC_RELEASE);
  const uint32_t values[3] = {0, 0, 0};
  auto start = steady_clock::now();
  SleepOnPolledWords(words, values, 3, milliseconds(10'000));
  EXPECT_LT(steady_clock::now() - start, milliseconds(5'000));
}

}  // namespace
}  // namespace sim
