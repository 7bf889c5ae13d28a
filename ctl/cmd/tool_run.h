// Runs the built tolvactl as a process of its own on a test machine and collects its exit
// status, standard output and standard error.
#ifndef TOLVA_CTL_CMD_TOOL_RUN_H_
#define TOLVA_CTL_CMD_TOOL_RUN_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvactl {

struct ToolRun {
  int status = -1;  // the exit status as the host keeps it (8 bits)
  std::string out;
  std::string err;
};

inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The argument and environment vectors of a run of `program_path` with `args` on the
// simulated machine in `machine`, `env` adding NAME=value entries. Everything the child needs
// is made before the fork: the test process has other threads (the fake engine's), and a child
// of a threaded process may only make async-signal-safe calls until it execs, so no allocation
// there. The vectors point into the object, which therefore stays where it was made.
class ExecImage {
 public:
  ExecImage(const std::filesystem::path& machine, const std::string& program_path,
            const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : words_(args) {
    words_.insert(words_.begin(), program_path);
    for (auto& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    settings_ = {"TOLVA_SIM_MACHINE=" + machine.string()};
    settings_.insert(settings_.end(), env.begin(), env.end());
    auto overridden = [&](const char* entry) {
      for (const auto& setting : settings_) {
        size_t name = setting.find('=');
        if (std::strncmp(entry, setting.c_str(), name + 1) == 0) return true;
      }
      return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!overridden(*entry)) settings_.push_back(*entry);
    for (auto& setting : settings_) envp_.push_back(setting.data());
    envp_.push_back(nullptr);
  }
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // In the child: async-signal-safe, never returns.
  [[noreturn]] void Exec() {
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> settings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Runs `program` with `args`. `machine` is the simulated machine's folder; `env` adds NAME=value
// entries; `input` is standard input.
inline ToolRun RunProgram(const std::filesystem::path& machine, const std::string& program_path,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}, const std::string& input = "") {
  std::filesystem::path out = machine / "tool.out";
  std::filesystem::path err = machine / "tool.err";
  std::filesystem::path in = machine / "tool.in";
  std::ofstream(in, std::ios::binary) << input;
  ExecImage image(machine, program_path, args, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in_fd = ::open(in.c_str(), O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    image.Exec();
  }
  // A run that hangs is killed, so the test fails with what the tool printed instead of
  // holding the whole test binary until its time-out.
  constexpr auto kLimit = std::chrono::seconds(120);
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  int wait_status = 0;
  bool exited = false, killed = false;
  for (;;) {
    pid_t reaped = ::waitpid(pid, &wait_status, WNOHANG);
    if (reaped == pid) {
      exited = WIFEXITED(wait_status);
      break;
    }
    if (reaped < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ToolRun run;
  run.status = exited ? WEXITSTATUS(wait_status) : -1;
  run.out = ReadWhole(out);
  run.err = ReadWhole(err);
  if (killed) run.err += "\n(killed: still running after 120 s)\n";
  return run;
}

// Runs the built tolvactl.
inline ToolRun RunTool(const std::filesystem::path& machine, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, const std::string& input = "") {
  return RunProgram(machine, TOLVACTL_PATH, args, env, input);
}

}  // namespace tolvactl

#endif  // TOLVA_CTL_CMD_TOOL_RUN_H_
