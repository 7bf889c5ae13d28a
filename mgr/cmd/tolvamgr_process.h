// Test helper: tolvamgr as a real process on a test machine, its standard streams in files.
#ifndef TOLVA_MGR_CMD_TOLVAMGR_PROCESS_H_
#define TOLVA_MGR_CMD_TOLVAMGR_PROCESS_H_

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvamgr::testing {

// The manager's last line in its log on a clean stop.
inline constexpr char kShutdown[] = "[Quorvex\u2122 Management Console] Shutdown completely";

// The manager dials the engine at the fixed localhost:50056, so a test that runs both takes a
// network namespace of its own, with its loopback up, before any thread exists; false without
// the right to make one, and the test then shares the machine's loopback.
inline bool EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Finished {
  int exit_code = -1;  // 0..255, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class TolvamgrProcess {
 public:
  // Starts tolvamgr with `args` on the machine in `machine`; `input` is its standard input
  // (a file path, /dev/null when empty).
  TolvamgrProcess(const std::filesystem::path& machine, const std::vector<std::string>& args,
                  const std::string& input = "", const std::string& program = TOLVAMGR_PATH,
                  const std::vector<std::string>& extra_env = {})
      : out_(machine / ("out." + std::to_string(++counter()))),
        err_(machine / ("err." + std::to_string(counter()))) {
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = {"TOLVA_SIM_MACHINE=" + machine.string()};
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TOLVA_SIM_", 10) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, input.empty() ? "/dev/null" : input.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }

  pid_t pid() const { return pid_; }
  void Signal(int number) { ::kill(pid_, number); }

  // Waits up to `limit` for the end; none when it still runs (it is then killed).
  std::optional<Finished> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (got < 0 || std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Finished f;
    if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
    f.out = ReadFileText(out_);
    f.err = ReadFileText(err_);
    return f;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
};

// Runs tolvamgr (or `program`) to its end.
inline Finished RunTolvamgr(const std::filesystem::path& machine,
                            const std::vector<std::string>& args, const std::string& input = "",
                            const std::string& program = TOLVAMGR_PATH,
                            const std::vector<std::string>& extra_env = {}) {
  TolvamgrProcess process(machine, args, input, program, extra_env);
  auto finished = process.Wait();
  return finished ? *finished : Finished{};
}

// Waits until `path` holds `text`; false after `limit`.
inline bool WaitForText(const std::filesystem::path& path, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFileText(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tolvamgr::testing

#endif  // TOLVA_MGR_CMD_TOLVAMGR_PROCESS_H_
