#include "bench/competing_load.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <new>
#include <thread>

namespace bench {

namespace {

// Walks 1 MiB (more than a core's own cache) with a little arithmetic per
// word while `on` is set, looking at it once a walk; sleeps while it is not.
[[noreturn]] void Spin(const std::atomic<uint32_t>* on) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  constexpr size_t kWords = (size_t{1} << 20) / sizeof(uint64_t);
  std::vector<uint64_t> words(kWords);
  for (uint64_t x = 88172645463325252ull;;) {
    if (on->load(std::memory_order_relaxed) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (size_t i = 0; i < kWords; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      words[i] += x;
    }
    asm volatile("" : : "r"(words.data()) : "memory");
  }
}

}  // namespace

CompetingLoad::CompetingLoad(int processes) {
  void* shared =
      ::mmap(nullptr, sizeof(*on_), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  on_ = shared == MAP_FAILED ? nullptr : new (shared) std::atomic<uint32_t>(0);
  for (int i = 0; on_ && i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) Spin(on_);
    if (pid > 0) pids_.push_back(pid);
  }
}

CompetingLoad::~CompetingLoad() {
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  if (on_) ::munmap(on_, sizeof(*on_));
}

void CompetingLoad::Switch(bool on) {
  if (on_) on_->store(on ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace bench
