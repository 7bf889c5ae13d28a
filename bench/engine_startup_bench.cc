// engine_startup_bench [ROUNDS]: times tolva_server from exec until it accepts connections on
// its port, against the bare control server (the same gRPC server with nothing behind it), on a
// temporary simulated machine, and prints the ratio. The engine pauses for one second during
// its start-up by design; the ratio is printed as measured and with that pause taken out. It is
// printed once more without what loading the simulated kernel's drivers costs the engine too
// (timed in a process of its own each round): Windows loads them at boot, not when the engine
// starts.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
using bench::Stop;
using namespace std::chrono_literals;

constexpr Millis kEnginePause = 1000ms;
constexpr auto kPatience = 60s;

using loopback::FreePort;

// True once a listener takes the connection. The port lies among the ephemeral ones, so a
// connect while nothing listens can pick the port itself and reach its own socket (a TCP
// self-connection): that one does not count.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback::Address(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_port == address.sin_port) {
    connected = false;
  }
  ::close(fd);
  return connected;
}

// Exec to the first accepted connection; nullopt when the program ends or never listens.
std::optional<Millis> TimeToListen(const std::string& program, bool engine) {
  int port = FreePort();
  std::vector<std::string> args = {std::to_string(port)};
  if (engine) args = {"-p", std::to_string(port), "debug"};
  Clock::time_point start = Clock::now();
  pid_t pid = Spawn(program, args);
  std::optional<Millis> elapsed;
  while (Clock::now() - start < kPatience) {
    if (Accepts(port)) {
      elapsed = Clock::now() - start;
      break;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(200us);
  }
  Stop(pid);
  return elapsed;
}

// The probe's measure of the drivers' load in a fresh process; nullopt when it fails.
std::optional<Millis> DriversLoad() {
  FILE* probe = ::popen(KERNEL_PROBE_PATH, "r");
  if (probe == nullptr) return std::nullopt;
  double millis = 0;
  bool read = std::fscanf(probe, "%lf", &millis) == 1;
  if (::pclose(probe) != 0 || !read) return std::nullopt;
  return Millis(millis);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = bench::RoundsArgument(argc, argv, 5);
  if (rounds == 0) return 2;
  fs::path dir = bench::CreateBenchMachine("tolva_startup_bench");

  struct Program {
    const char* name;
    std::string path;
    bool engine;
    std::vector<Millis> samples;
  } programs[] = {{"tolva_server", TOLVA_SERVER_PATH, true, {}},
                  {"bare control server", BARE_SERVER_PATH, false, {}}};
  std::vector<Millis> loads;
  int status = 0;
  // One round that is not counted (a fresh machine's first run writes its configuration),
  // then the programs in turn, so that all see the same load.
  for (int round = -1; round < rounds && status == 0; ++round) {
    for (Program& program : programs) {
      std::optional<Millis> elapsed = TimeToListen(program.path, program.engine);
      if (!elapsed) {
        std::fprintf(stderr, "%s did not listen\n", program.name);
        status = 1;
        break;
      }
      if (round >= 0) program.samples.push_back(*elapsed);
    }
    if (status != 0) break;
    std::optional<Millis> load = DriversLoad();
    if (!load) {
      std::fprintf(stderr, "the kernel load probe failed\n");
      status = 1;
    } else if (round >= 0) {
      loads.push_back(*load);
    }
  }
  fs::remove_all(dir);
  if (status != 0) return status;

  std::printf("exec to listening on 127.0.0.1, %d rounds (median, fastest):\n", rounds);
  for (const Program& program : programs) {
    std::printf("  %-20s %8.1f ms %8.1f ms\n", program.name, Median(program.samples).count(),
                std::min_element(program.samples.begin(), program.samples.end())->count());
  }
  Millis engine = Median(programs[0].samples);
  Millis bare = Median(programs[1].samples);
  std::printf("  ratio                %8.1fx\n", engine / bare);
  std::printf("  ratio without the engine's %.0f ms start-up pause: %.1fx\n", kEnginePause.count(),
              (engine - kEnginePause) / bare);
  Millis load = Median(loads);
  std::printf(
      "  ratio without the pause and the %.1f ms the simulated drivers take to load: %.1fx\n",
      load.count(), (engine - kEnginePause - load) / bare);
  return 0;
}
