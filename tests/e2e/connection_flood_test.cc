// tolva_server under a burst of local connections that send nothing: the burst is larger than
// the open-files limit the engine is started with, and new clients must still get in.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/ping.h"
#include "sim/machine/machine.h"
#include "tests/e2e/console_engine.h"
#include "tests/e2e/loopback_port.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBurst = 2000;
// The usual soft limit of a login session or a service unit.
constexpr rlim_t kStartLimit = 1024;

using loopback::FreePort;

// A TCP connection that sends nothing; -1 when it is not established within a second.
int IdleConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback::Address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (errno != EINPROGRESS || ::poll(&wait, 1, 1000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

size_t OpenFiles(pid_t pid) {
  std::error_code error;
  size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

class ConnectionFloodTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test itself holds the whole burst.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    hard_limit_ = limit.rlim_max;
    if (hard_limit_ < kBurst + 200) GTEST_SKIP() << "hard open-files limit " << hard_limit_;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    dir_ = fs::temp_directory_path() / ("tolva_flood_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sim::Machine::Create(dir_ / "machine", sim::MachineSpec{});
    ::setenv("TOLVA_SIM_MACHINE", (dir_ / "machine").c_str(), 1);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Starts a console run with the open-files limits at `soft` and `hard` and waits until it
  // listens.
  bool StartEngine(rlim_t soft, rlim_t hard) {
    port_ = FreePort();
    const char* build = std::getenv("TOLVA_BUILD_DIR");
    std::string program = fs::path(build ? build : ".") / "engine" / "tolva_server";
    std::string out = (dir_ / "engine.out").string();
    std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      rlimit limit{soft, hard};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::execl(program.c_str(), program.c_str(), "-p", port.c_str(), "debug", nullptr);
      ::_exit(127);
    }
    auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (Log().find("Server listening on 127.0.0.1:" + port) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Log() const {
    return ReadText(dir_ / "machine" / "drive_c" / "Program Files" / "Quorvex" / "logs" /
                    "tolva_server.log");
  }

  std::vector<int> Flood(int count) {
    std::vector<int> connections;
    for (int i = 0; i < count; ++i) {
      int fd = IdleConnection(port_);
      if (fd >= 0) connections.push_back(fd);
    }
    return connections;
  }

  template <typename Condition>
  static bool WaitUntil(Condition condition) {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // One Ping on a new channel that must connect and answer within `patience`.
  grpc::Status Ping(std::chrono::milliseconds patience) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                       grpc::InsecureChannelCredentials());
    auto stub = tvapi::TolvaAPIPublic::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + patience);
    tvapi::PingRequest ping;
    ping.set_seed(7);
    tvapi::PingReply pong;
    grpc::Status status = stub->Ping(&context, ping, &pong);
    if (status.ok()) {
      EXPECT_EQ(pong.seed(), PingAnswer(7));
    }
    return status;
  }

  fs::path dir_;
  rlim_t hard_limit_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(ConnectionFloodTest, NewClientsGetInAfterABurstLargerThanTheStartLimit) {
  ASSERT_TRUE(StartEngine(kStartLimit, hard_limit_)) << Log();
  std::vector<int> connections = Flood(kBurst);
  ASSERT_EQ(connections.size(), size_t{kBurst});
  // The engine has accepted the whole burst.
  EXPECT_TRUE(WaitUntil([&] { return OpenFiles(pid_) > kBurst; })) << OpenFiles(pid_);
  // Clients in the middle of the burst are served too.
  grpc::Status during = Ping(5s);
  EXPECT_TRUE(during.ok()) << during.error_message();
  for (int fd : connections) ::close(fd);

  grpc::Status after = Ping(1s);
  EXPECT_TRUE(after.ok()) << after.error_message() << "\n" << Log();
}

// A connection that never greets is closed by the engine well before gRPC's default of two
// minutes, so idle connections cannot pile up.
TEST_F(ConnectionFloodTest, IdleConnectionsAreClosedAfterTheHandshakeBound) {
  ASSERT_TRUE(StartEngine(kStartLimit, hard_limit_)) << Log();
  std::vector<int> connections = Flood(10);
  ASSERT_EQ(connections.size(), 10u);
  auto give_up = std::chrono::steady_clock::now() + 20s;
  size_t closed = 0;
  for (int fd : connections) {
    // The engine sends its own greeting first; then the connection ends.
    char bytes[256];
    pollfd wait{fd, POLLIN, 0};
    while (std::chrono::steady_clock::now() < give_up) {
      if (::poll(&wait, 1, 100) == 1 && ::recv(fd, bytes, sizeof(bytes), 0) <= 0) {
        ++closed;
        break;
      }
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, connections.size());
  grpc::Status after = Ping(1s);
  EXPECT_TRUE(after.ok()) << after.error_message();
}

// With no room to raise the limit, a failed accept is in the engine's log, not lost.
TEST_F(ConnectionFloodTest, AcceptFailuresAreLogged) {
  ASSERT_TRUE(StartEngine(kStartLimit, kStartLimit)) << Log();
  std::vector<int> connections = Flood(kStartLimit + 100);
  EXPECT_TRUE(WaitUntil([&] { return Log().find("Too many open files") != std::string::npos; }))
      << Log();
  for (int fd : connections) ::close(fd);
}

}  // namespace
}  // namespace tolva
