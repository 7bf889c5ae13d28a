// What the whole-process benchmarks share: starting a program with its output discarded,
// stopping it as an operator stops a console run, and the median of the timed samples.
#ifndef TOLVA_BENCH_BENCH_PROCESS_H_
#define TOLVA_BENCH_BENCH_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Forks and execs `program` with `args`, standard output and error sent to /dev/null.
pid_t Spawn(const std::string& program, std::vector<std::string> args);

// Ctrl-C; a process that does not end within a minute is killed. Reaps the process.
void Stop(pid_t pid);

Millis Median(std::vector<Millis> samples);

// The rounds the first argument asks for, else `fallback`; 0 when the argument is not a positive
// number (after the usage line on standard error).
int RoundsArgument(int argc, char** argv, int fallback);

// A new default simulated machine in a temporary folder named after `name` and this process,
// made the machine of this process and of the programs it starts. Returns the folder.
std::filesystem::path CreateBenchMachine(const std::string& name);

}  // namespace bench

#endif  // TOLVA_BENCH_BENCH_PROCESS_H_
