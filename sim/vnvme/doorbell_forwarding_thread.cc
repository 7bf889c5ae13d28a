#include "sim/vnvme/doorbell_forwarding_thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/machine/doorbell_writes.h"
#include "sim/wdk/kernel.h"

namespace vnvme {
namespace {

// After a pass the thread looks this long for the next doorbell write before
// it sleeps on the announcements; a doorbell then waits for a wake-up only
// when the path was idle. The look reads the clock once every few polls
// only. The sleep ends after `kLongestForwardingSleep` all the same, for a writer that
// stores without announcing.
constexpr auto kLookForMore = std::chrono::microseconds(10);
constexpr uint32_t kPollsPerClockRead = 16;
constexpr auto kLongestForwardingSleep = std::chrono::milliseconds(100);

// Waits until a doorbell write is announced after `seen` was read, or the
// longest sleep has passed.
void AwaitWrite(uint32_t seen) {
  auto until = std::chrono::steady_clock::now() + kLookForMore;
  for (uint32_t polls = 1; sim::DoorbellWriteCount() == seen; ++polls) {
    if (polls % kPollsPerClockRead == 0 && std::chrono::steady_clock::now() >= until) {
      sim::WaitForDoorbellWrite(seen, kLongestForwardingSleep);
      return;
    }
    __builtin_ia32_pause();
  }
}

class Forwarding {
 public:
  ~Forwarding() { Stop(); }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    wanted_ = false;  // a new controller has asked for no drive yet
    thread_ = std::thread([this] { Run(); });
    pthread_setname_np(thread_.native_handle(), kForwardingThreadName);
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> idle(idle_mu_);
      stop_.store(true, std::memory_order_release);
    }
    idle_cv_.notify_all();
    sim::AnnounceDoorbellWrite();  // ends its sleep
    thread_.join();
  }

  void SetWanted(bool wanted) {
    {
      std::lock_guard<std::mutex> idle(idle_mu_);
      wanted_.store(wanted, std::memory_order_release);
    }
    idle_cv_.notify_all();
  }

 private:
  // Passes only while a drive is forwarded: a pass over no drive does
  // nothing, and a thread that looked for announcements then would take a
  // processor from the path for every store the GPU makes.
  void Run() {
    while (!stop_.load(std::memory_order_acquire)) {
      if (!AwaitWanted()) return;
      sim::WatchDoorbellWrites(true);
      while (!stop_.load(std::memory_order_acquire) && wanted_.load(std::memory_order_acquire)) {
        // Read before the pass: a write announced during it brings another.
        uint32_t seen = sim::DoorbellWriteCount();
        // A test holds the passes back as a busy machine delays them.
        if (!sim::kernel::ShouldFail("DblFw_DoForward")) DblFw_DoForward(0);
        AwaitWrite(seen);
      }
      sim::WatchDoorbellWrites(false);
    }
  }

  // False once the thread is to stop.
  bool AwaitWanted() {
    std::unique_lock<std::mutex> idle(idle_mu_);
    idle_cv_.wait(idle, [this] {
      return wanted_.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire);
    });
    return !stop_.load(std::memory_order_acquire);
  }

  std::mutex mu_;  // Start and Stop
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::atomic<bool> wanted_{false};  // changed under idle_mu_
};

Forwarding& TheForwarding() {
  static Forwarding forwarding;
  return forwarding;
}

}  // namespace

void StartDoorbellForwarding() {
  TheForwarding().Start();
}
void StopDoorbellForwarding() {
  TheForwarding().Stop();
}
void SetDoorbellForwardingWanted(bool wanted) {
  TheForwarding().SetWanted(wanted);
}

}  // namespace vnvme
