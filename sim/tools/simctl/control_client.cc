/*
 * Carries one request to the machine's control socket and brings back its reply, on a connection
 * opened and closed within the call. The request header goes first, then any payload; the reply
 * header follows, and its length says how many bytes come last. A single deadline covers the whole
 * exchange.
 */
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

#include "sim/machine/unix_socket.h"
#include "sim/vnvme/machine_control.h"

namespace sim::simctl {
namespace {

namespace control = vnvme::control;
using Clock = std::chrono::steady_clock;

// A virtual drive's I/O may wait for its own command time-out first.
constexpr auto kSocketTimeout = std::chrono::seconds(120);

bool Move(int fd, void* buffer, size_t size, bool receive, Clock::time_point deadline) {
  return sim::TransferAll(fd, buffer, size, receive, deadline) == sim::TransferResult::kDone;
}

int Connect(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (sim::AttachUnixSocket(fd, path, false) != 0) {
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
  // Reads and lists use `data` for output alone, so bytes already in it are not sent. The reply's
  // length is bounded before it sizes the buffer; a list, called with length 0, may still return
  // up to kMaxTransfer bytes.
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
  // `error` is set just for a complete exchange, so true with a nonzero `error` means the process
  // answered but the operation failed.
  if (ok) *error = r.error;
  return ok;
}

}  // namespace sim::simctl
