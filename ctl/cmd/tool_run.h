// Runs the built tolvactl as a process of its own on a test machine and collects its exit
// status, standard output and standard error.
#ifndef TOLVA_CTL_CMD_TOOL_RUN_H_
#define TOLVA_CTL_CMD_TOOL_RUN_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// Runs `program` with `args`. `machine` is the simulated machine's folder; `env` adds NAME=value
// entries; `input` is standard input.
inline ToolRun RunProgram(const std::filesystem::path& machine, const std::string& program_path,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}, const std::string& input = "") {
  std::filesystem::path out = machine / "tool.out";
  std::filesystem::path err = machine / "tool.err";
  std::filesystem::path in = machine / "tool.in";
  std::ofstream(in, std::ios::binary) << input;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in_fd = ::open(in.c_str(), O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::setenv("TOLVA_SIM_MACHINE", machine.c_str(), 1);
    for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    std::string program = program_path;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  ToolRun run;
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = ReadWhole(out);
  run.err = ReadWhole(err);
  return run;
}

// Runs the built tolvactl.
inline ToolRun RunTool(const std::filesystem::path& machine, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, const std::string& input = "") {
  return RunProgram(machine, TOLVACTL_PATH, args, env, input);
}

}  // namespace tolvactl

#endif  // TOLVA_CTL_CMD_TOOL_RUN_H_
