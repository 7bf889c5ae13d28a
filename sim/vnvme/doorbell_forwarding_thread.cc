#include "sim/vnvme/doorbell_forwarding_thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/machine/doorbell_writes.h"

namespace vnvme {
namespace {

// After a pass that left no doorbell write announced, the thread sleeps on
// the announcements at once; a write announced during the pass brings the
// next pass at once. Looking for the next write a while before sleeping
// saves a wake-up only when the write comes within the look, and here writes
// come in bursts (a round's submissions, then its heads) far apart: most
// looks ran their whole length and the sleep followed all the same. The
// sleep ends after `kLongestSleep` anyway, for a writer that stores without
// announcing.
constexpr auto kLongestSleep = std::chrono::milliseconds(100);

class Forwarding {
 public:
  ~Forwarding() { Stop(); }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) {
        // Read before the pass: a write announced during it brings another.
        uint32_t seen = sim::DoorbellWriteCount();
        DblFw_DoForward(0);
        sim::WaitForDoorbellWrite(seen, kLongestSleep);
      }
    });
    pthread_setname_np(thread_.native_handle(), kForwardingThreadName);
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    sim::AnnounceDoorbellWrite();  // ends its sleep
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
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

}  // namespace vnvme
