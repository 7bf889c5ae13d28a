/*
 * Starts programs as child processes for timing and reduces the samples to a median. A pid from
 * Spawn is the caller's to reap, through Stop or its own waitpid. CreateBenchMachine must precede
 * the Spawn of a program that uses the machine, which is passed on through the inherited
 * environment.
 */
#include "bench/bench_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sim/machine/machine.h"

namespace bench {

using namespace std::chrono_literals;

pid_t Spawn(const std::string& program, std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // The pointers refer into `args`, so it must not change after this loop.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  ::kill(pid, SIGINT);
  for (auto give_up = Clock::now() + 60s; Clock::now() < give_up;) {
    // WNOHANG yields 0 while the child still runs.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Millis Median(std::vector<Millis> samples) {
  std::sort(samples.begin(), samples.end());
  size_t n = samples.size();
  // Needs at least one sample; sorted 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

int RoundsArgument(int argc, char** argv, int fallback) {
  // Text without leading digits becomes 0 and is rejected below.
  int rounds = argc > 1 ? std::atoi(argv[1]) : fallback;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
    return 0;
  }
  return rounds;
}

std::filesystem::path CreateBenchMachine(const std::string& name) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  sim::Machine::Create(dir / "machine", sim::MachineSpec{});
  ::setenv("TOLVA_SIM_MACHINE", (dir / "machine").c_str(), 1);
  return dir;
}

}  // namespace bench
