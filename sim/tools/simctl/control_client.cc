#include "sim/tools/simctl/control_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "sim/vnvme/machine_control.h"

namespace sim::simctl {
namespace {

namespace control = vnvme::control;
using Clock = std::chrono::steady_clock;

// A virtual drive's I/O may wait for its own command time-out first.
constexpr auto kSocketTimeout = std::chrono::seconds(120);

bool Move(int fd, void* buffer, size_t size, bool receive, Clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, static_cast<short>(receive ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = receive ? ::recv(fd, p, size, 0) : ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int Connect(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string text = path.string();
  int dir_fd = -1;
  if (text.size() >= sizeof(sockaddr_un::sun_path)) {
    dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + path.filename().string();
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  bool ok = text.size() < sizeof(addr.sun_path);
  if (ok) {
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  if (dir_fd >= 0) ::close(dir_fd);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool CallControl(Machine& m, uint32_t op, uint32_t disk, uint64_t offset, uint64_t length,
                 std::vector<uint8_t>* data, uint32_t* error) {
  int fd = Connect(m.folder() / control::kSocketName);
  if (fd < 0) return false;
  const Clock::time_point deadline = Clock::now() + kSocketTimeout;
  control::RequestHeader h{control::kRequestMagic, op, disk, 0, offset, length};
  control::ReplyHeader r{};
  bool ok = Move(fd, &h, sizeof(h), false, deadline) &&
            (data->empty() || op == control::kRead || op == control::kList ||
             Move(fd, data->data(), data->size(), false, deadline)) &&
            Move(fd, &r, sizeof(r), true, deadline) && r.magic == control::kReplyMagic &&
            r.length <= std::max<uint64_t>(length, control::kMaxTransfer);
  if (ok) {
    data->resize(r.length);
    ok = Move(fd, data->data(), data->size(), true, deadline);
  }
  ::close(fd);
  if (ok) *error = r.error;
  return ok;
}

}  // namespace sim::simctl
