/*
 * Starts a host program through posix_spawn with descriptors, folder, session or group and signal
 * state taken from a spec. The steps for the child are first recorded as file actions and
 * attributes, which posix_spawn then applies. Spawn passes the given environment on unchanged, so
 * a caller that wants this process's variables builds the list with EnvironmentWith first.
 */
#include "sim/win32/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace sim::win32 {
namespace {

constexpr int kSpareFd = 1000;

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The result borrows the strings' own buffers, so `texts` must outlive it unchanged. The closing
// null ends an argv or envp array.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed) {
  std::vector<std::string> dropped = removed;
  for (const auto& o : overrides) dropped.push_back(NameOf(o));
  std::vector<std::string> env;
  // Names compare case-sensitively. With the override "A=2", an inherited "A=1" is dropped here
  // and "A=2" is appended below. A name in both lists is still set.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (std::find(dropped.begin(), dropped.end(), NameOf(entry)) == dropped.end()) {
      env.push_back(std::move(entry));
    }
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

SpawnResult Spawn(const SpawnSpec& spec) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return {errno, -1};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Through spare numbers first, so that a source that is itself 0, 1 or 2
  // is not overwritten before it is used, and so that the close-on-exec flag
  // of the source does not carry over.
  for (int i = 0; i < 3; ++i) {
    int fd = spec.std_fds[i] >= 0 ? spec.std_fds[i] : null_fd;
    posix_spawn_file_actions_adddup2(&actions, fd, kSpareFd + i);
  }
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, kSpareFd + i, i);
  // Has to follow the moves to 0, 1 and 2, since it also closes the spare numbers 1000 to 1002.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  // A session leader cannot change its group, and a new session already brings its own group, so
  // the two flags are not combined.
  if (spec.new_process_group && !spec.new_session) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask survive exec; without these two settings the child would
  // start with the caller's.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<char*> argv = Pointers(spec.argv);
  std::vector<char*> envp = Pointers(spec.env);
  pid_t pid = -1;
  int err = posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  if (err != 0) return {err, -1};
  return {0, pid};
}

}  // namespace sim::win32
