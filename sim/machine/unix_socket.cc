/*
 * Attaches local stream sockets to file paths of any length and moves exact byte counts over them
 * within a deadline. Callers attach a descriptor first and then pass it to the transfer loop; the
 * two functions share no state, and neither closes the caller's descriptor.
 */
#include "sim/machine/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace sim {

int AttachUnixSocket(int fd, const std::filesystem::path& path, bool bind_it) {
  std::string text = path.string();
  int dir_fd = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (text.size() >= sizeof(addr.sun_path)) {
    dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + path.filename().string();
    if (text.size() >= sizeof(addr.sun_path)) {
      ::close(dir_fd);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  // Both branches leave text shorter than sun_path, so the copy with its terminating NUL fits.
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  int rc = bind_it ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))
                   : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // close may overwrite errno, and the caller needs the one from bind or connect.
  int err = errno;
  if (dir_fd >= 0) ::close(dir_fd);
  errno = err;
  return rc;
}

TransferResult TransferAll(int fd, void* buffer, size_t size, bool receive,
                           std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left counts as timed out.
    if (left.count() <= 0) return TransferResult::kTimedOut;
    pollfd pfd{fd, static_cast<short>(receive ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // A signal restarts the loop, which works out the remaining time anew, so interruptions don't
    // extend the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return TransferResult::kClosed;
    if (ready == 0) return TransferResult::kTimedOut;
    ssize_t n = receive ? ::recv(fd, p, size, 0) : ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero from recv means the peer ended the stream; bytes already moved are not reported.
    if (n <= 0) return TransferResult::kClosed;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return TransferResult::kDone;
}

}  // namespace sim
