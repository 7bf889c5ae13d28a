// Starting a host process for the simulated CreateProcessW and for service
// processes that the service control manager starts.

#ifndef TOLVA_SIM_WIN32_PROCESS_SPAWN_H_
#define TOLVA_SIM_WIN32_PROCESS_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace sim::win32 {

struct SpawnSpec {
  std::string program;            // host path of the executable
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value"
  std::string cwd;                // empty: the caller's
  // Descriptors that become the child's 0, 1 and 2; -1 gives /dev/null. Every
  // other descriptor is closed in the child.
  int std_fds[3] = {-1, -1, -1};
  bool new_session = false;       // own session: no signals from the caller's terminal
  bool new_process_group = false; // own process group: no Ctrl+C of the caller's group
};

// 0 and the pid, or an errno value (ENOENT, EACCES, ...) when the program
// could not be started.
struct SpawnResult {
  int error = 0;
  pid_t pid = -1;
};

SpawnResult Spawn(const SpawnSpec& spec);

// This process's environment with `overrides` ("NAME=value") replacing or
// adding entries and the names in `removed` left out.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed = {});

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_PROCESS_SPAWN_H_
