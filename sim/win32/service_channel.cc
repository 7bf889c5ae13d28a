/*
 * Carries service controls between processes over a Unix stream socket, one request and one reply
 * per connection. The client side connects, writes a header and data, and waits for the answer.
 * The service side listens, and Accept reads and checks a complete request before handing it out
 * as a ControlConnection, which owns the socket from then on. Closing a connection without a reply
 * is meaningful: the client reports it as kNotListening.
 */
#include "sim/win32/service_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sim/machine/unix_socket.h"

namespace sim::win32 {
namespace {

constexpr uint32_t kRequestMagic = 0x43535654;  // "TVSC"
constexpr uint32_t kReplyMagic = 0x52535654;    // "TVSR"
// Checked by the receiver before it allocates; exactly 65536 bytes still pass.
constexpr uint32_t kMaxData = 64 * 1024;
// One deadline covers header and data together, so a silent client holds up the accepting thread
// for about two seconds at most.
constexpr std::chrono::milliseconds kRequestReadTimeout{2000};

// Loops because send may take only part of the buffer. A size of zero succeeds without a call,
// which is how a request without data passes.
bool WriteFull(int fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE could end
    // the process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ChannelResult SendControlRequest(const std::filesystem::path& socket_path,
                                 const ControlRequest& request, std::chrono::milliseconds timeout,
                                 uint32_t* handler_result) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ChannelResult::kNotListening;
  if (AttachUnixSocket(fd, socket_path, false) != 0) {
    ::close(fd);
    return ChannelResult::kNotListening;
  }
  uint32_t header[4] = {kRequestMagic, request.control, request.event_type,
                        static_cast<uint32_t>(request.data.size())};
  if (!WriteFull(fd, header, sizeof(header)) ||
      !WriteFull(fd, request.data.data(), request.data.size())) {
    ::close(fd);
    return ChannelResult::kNotListening;
  }
  uint32_t reply[2] = {0, 0};
  // The timeout starts once the request is written, so it measures the wait for the handler.
  TransferResult read =
      TransferAll(fd, reply, sizeof(reply), true, std::chrono::steady_clock::now() + timeout);
  ::close(fd);
  // A service that stops with requests still queued closes them unanswered.
  if (read == TransferResult::kClosed) return ChannelResult::kNotListening;
  // reply starts as zeros, so a read that ended without filling it fails the magic test.
  // handler_result is written only after both tests pass.
  if (read == TransferResult::kTimedOut || reply[0] != kReplyMagic) return ChannelResult::kTimedOut;
  if (handler_result) *handler_result = reply[1];
  return ChannelResult::kAnswered;
}

ControlConnection::~ControlConnection() {
  ::close(fd_);
}

// The write result is dropped: a client that has stopped waiting is no error for the service.
void ControlConnection::Reply(uint32_t result) {
  uint32_t reply[2] = {kReplyMagic, result};
  WriteFull(fd_, reply, sizeof(reply));
}

std::unique_ptr<ControlListener> ControlListener::Listen(const std::filesystem::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::error_code ignored;
  // Binding to an existing path fails, so a socket file left by an earlier process must go first.
  // A missing file is no problem.
  std::filesystem::remove(socket_path, ignored);
  if (AttachUnixSocket(fd, socket_path, true) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<ControlListener>(new ControlListener(fd, socket_path));
}

ControlListener::~ControlListener() {
  ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// Null covers both a failed accept and a bad request, whose socket is closed here.
std::unique_ptr<ControlConnection> ControlListener::Accept() {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + kRequestReadTimeout;
  uint32_t header[4];
  // The length is tested before the resize below, so a bad header cannot cause a large allocation.
  if (TransferAll(fd, header, sizeof(header), true, deadline) != TransferResult::kDone ||
      header[0] != kRequestMagic || header[3] > kMaxData) {
    ::close(fd);
    return nullptr;
  }
  ControlRequest request;
  request.control = header[1];
  request.event_type = header[2];
  request.data.resize(header[3]);
  if (TransferAll(fd, request.data.data(), request.data.size(), true, deadline) !=
      TransferResult::kDone) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<ControlConnection>(fd, std::move(request));
}

}  // namespace sim::win32
