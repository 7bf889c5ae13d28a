#include "sim/vnvme/doorbell_forwarding_thread.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace vnvme {
namespace {

// Between passes: short enough that a doorbell waits no longer than a
// command takes on the simulated SSDs, long enough to leave the CPUs to them.
constexpr auto kPassInterval = std::chrono::microseconds(20);

class Forwarding {
 public:
  ~Forwarding() { Stop(); }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) {
        DblFw_DoForward(0);
        std::this_thread::sleep_for(kPassInterval);
      }
    });
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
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
