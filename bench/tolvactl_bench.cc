// tolvactl_bench [ROUNDS]: times whole tolvactl processes (version, and list pd) against a
// running engine on a temporary simulated machine, and in the same run a bare client that makes
// one unary call from a fresh process (the floor), and prints the ratios.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "sim/machine/machine.h"
#include "tests/e2e/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Median;
using bench::Millis;
using bench::Spawn;
using namespace std::chrono_literals;

// Exec to exit; the exit status in `status`.
Millis TimeRun(const std::string& program, const std::vector<std::string>& args, int* status) {
  Clock::time_point start = Clock::now();
  pid_t pid = Spawn(program, args);
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = bench::RoundsArgument(argc, argv, 20);
  if (rounds == 0) return 2;
  fs::path dir = bench::CreateBenchMachine("tolvactl_bench");

  int port = loopback::FreePort();
  std::string port_text = std::to_string(port);
  pid_t engine = Spawn(TOLVA_SERVER_PATH, {"-p", port_text, "debug"});
  int status = 1;
  for (auto give_up = Clock::now() + 60s; Clock::now() < give_up && status != 0;) {
    TimeRun(BARE_CLIENT_PATH, {port_text}, &status);
    if (status != 0) std::this_thread::sleep_for(100ms);
  }
  if (status != 0) {
    std::fprintf(stderr, "the engine did not answer\n");
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
    fs::remove_all(dir);
    return 1;
  }

  struct Run {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::vector<Millis> samples;
  } runs[] = {
      {"bare unary client", BARE_CLIENT_PATH, {port_text}, {}},
      {"tolvactl version", TOLVACTL_PATH, {"version", "--daemon-port", port_text}, {}},
      {"tolvactl list pd", TOLVACTL_PATH, {"list", "pd", "--daemon-port", port_text}, {}},
  };
  // One round not counted (first runs fill the page cache), then the programs in turn.
  for (int round = -1; round < rounds; ++round) {
    for (Run& run : runs) {
      int exit_status = 0;
      Millis elapsed = TimeRun(run.program, run.args, &exit_status);
      if (round >= 0) run.samples.push_back(elapsed);
    }
  }
  bench::Stop(engine);
  fs::remove_all(dir);

  std::printf("whole process, exec to exit, %d rounds (median, fastest):\n", rounds);
  for (const Run& run : runs) {
    std::printf("  %-20s %8.1f ms %8.1f ms\n", run.name, Median(run.samples).count(),
                std::min_element(run.samples.begin(), run.samples.end())->count());
  }
  Millis floor = Median(runs[0].samples);
  std::printf("  ratio version / floor  %6.2fx\n", Median(runs[1].samples) / floor);
  std::printf("  ratio list pd / floor  %6.2fx\n", Median(runs[2].samples) / floor);
  return 0;
}
