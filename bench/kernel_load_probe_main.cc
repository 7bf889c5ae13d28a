// kernel_load_probe: prints the milliseconds that opening the engine's kernel channel costs this
// process the first time beyond a second open: the simulated kernel loading the virtual NVMe
// controller driver and the kernel library (their shared memory set up once, at load). On
// Windows that load happens at boot, before any engine starts; here it happens in the process
// that opens the channel first. Exits 1 when the channel cannot be opened.
#include <chrono>
#include <cstdio>
#include <memory>

#include "engine/platform/kernel_channel.h"

int main() {
  using Clock = std::chrono::steady_clock;
  using Millis = std::chrono::duration<double, std::milli>;
  Clock::time_point start = Clock::now();
  std::shared_ptr<TolvaHandle> first = open_kernel_interface();
  Clock::time_point loaded = Clock::now();
  std::shared_ptr<TolvaHandle> second = open_kernel_interface();
  Clock::time_point reopened = Clock::now();
  if (!first || !second) return 1;
  std::printf("%.3f\n", Millis(loaded - start).count() - Millis(reopened - loaded).count());
  return 0;
}
