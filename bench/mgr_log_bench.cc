// The manager's process log: a call below the thresholds against the bare level check, and a
// written line against writing the same bytes to a file through the platform directly.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "mgr/internal/log/logger.h"
#include "sim/machine/test_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

double NanosPer(Clock::duration d, int n) {
  return std::chrono::duration<double, std::nano>(d).count() / n;
}

}  // namespace

int main() {
  using namespace tolvamgr;
  sim::TestMachine machine;
  log::New("C:\\bench\\tolvamgr.log", log::OptNoStderr);
  const std::string text = "Orchestrator";

  // Dropped calls: the level check alone, then the same check inside Debugf.
  constexpr int kDropped = 20'000'000;
  std::atomic<int> sink{0};
  auto start = Clock::now();
  for (int i = 0; i < kDropped; ++i) {
    if (log::FileLogLvl.Enabled(log::DebugLevel)) sink.fetch_add(1, std::memory_order_relaxed);
  }
  double floor_dropped = NanosPer(Clock::now() - start, kDropped);
  start = Clock::now();
  for (int i = 0; i < kDropped; ++i) log::Debugf("[%s] refresh %d of %s", text, i, text);
  double dropped = NanosPer(Clock::now() - start, kDropped);
  std::printf("dropped Debugf: %.2f ns/call, level check floor %.2f ns (ratio %.1f)\n", dropped,
              floor_dropped, floor_dropped > 0 ? dropped / floor_dropped : 0.0);

  // Written lines: the same bytes per line written straight to a file.
  constexpr int kLines = 200'000;
  std::string line = "[2024-05-02 14:03:11.042] [INFO ] tolvamgr[4312] [Orchestrator] refresh " +
                     std::string(20, 'x') + "\n";
  CreateDirectoryA("C:\\bench", nullptr);
  HANDLE raw = CreateFileA("C:\\bench\\raw.log", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    std::printf("cannot create the floor's file\n");
    return 1;
  }
  start = Clock::now();
  for (int i = 0; i < kLines; ++i) {
    DWORD written = 0;
    WriteFile(raw, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  double floor_written = NanosPer(Clock::now() - start, kLines);
  CloseHandle(raw);
  start = Clock::now();
  for (int i = 0; i < kLines; ++i) log::Infof("[%s] refresh %s", text, std::string(20, 'x'));
  double written = NanosPer(Clock::now() - start, kLines);
  log::Free();
  std::printf("written Infof: %.0f ns/line, raw write floor %.0f ns (ratio %.2f)\n", written,
              floor_written, floor_written > 0 ? written / floor_written : 0.0);
  return sink.load() == 0 ? 0 : 1;
}
