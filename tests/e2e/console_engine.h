// The engine as a console process on the machine of TOLVA_SIM_MACHINE, for
// the end-to-end scenarios: started on a port, stopped with Ctrl-C, killed
// when a test ends without stopping it.

#ifndef TOLVA_TESTS_E2E_CONSOLE_ENGINE_H_
#define TOLVA_TESTS_E2E_CONSOLE_ENGINE_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tolva {

// How long a step may take before a test gives up (not a speed check).
inline constexpr std::chrono::seconds kPatience{60};

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The engine as a console process; killed when the test ends without
// stopping it.
class Engine {
 public:
  Engine(const std::filesystem::path& output, int port) {
    const char* build = std::getenv("TOLVA_BUILD_DIR");
    std::string program =
        (std::filesystem::path(build ? build : ".") / "engine" / "tolva_server").string();
    std::string port_text = std::to_string(port);
    // Made before the fork: the child of a threaded test allocates nothing before it execs.
    std::string out_path = (output / "engine.out").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      char* argv[] = {program.data(), const_cast<char*>("-p"), port_text.data(),
                      const_cast<char*>("debug"), nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
  }
  ~Engine() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Ctrl-C, then the exit status.
  std::optional<int> Stop() {
    ::kill(pid_, SIGINT);
    auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tolva

#endif  // TOLVA_TESTS_E2E_CONSOLE_ENGINE_H_
