/*
 * Serves list, read, write, pull and plug requests for the virtual disks over a Unix socket in the
 * current machine's folder. One thread takes the connections one after another, and each carries
 * one request and at most one reply, so a slow peer holds up those behind it. Errors go back as a
 * code in the reply header, with 0 for success; a peer of another user or a header with the wrong
 * magic number gets no reply. Start and Stop exclude each other through a mutex that the thread
 * itself does not take.
 */
#include "sim/vnvme/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "win32/winerror.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/unix_socket.h"
#include "sim/vnvme/machine_control.h"
#include "sim/vnvme/ssd_hot_plug.h"
#include "sim/vnvme/vd_disk.h"

namespace vnvme {
namespace {

using namespace control;
using Clock = std::chrono::steady_clock;

// Bounds how long an idle thread takes to notice stop_, and so how long Stop waits for it.
constexpr int kAcceptPollMs = 100;
constexpr auto kPeerTimeout = std::chrono::seconds(5);

bool Transfer(int fd, void* buffer, size_t size, bool receive, Clock::time_point deadline) {
  return sim::TransferAll(fd, buffer, size, receive, deadline) == sim::TransferResult::kDone;
}

// The kernel supplies the peer's user id, not the peer. A failed query counts as another user.
bool SameUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// With an error the length is sent as 0 and no data follows, even if the caller passes a filled
// buffer, as a failed read does.
void Reply(int fd, uint32_t error, const std::vector<uint8_t>& data, Clock::time_point deadline) {
  ReplyHeader h{kReplyMagic, error, error ? 0 : data.size()};
  if (Transfer(fd, &h, sizeof(h), false, deadline) && h.length)
    Transfer(fd, const_cast<uint8_t*>(data.data()), data.size(), false, deadline);
}

// The SSD named by its instance id goes or comes back.
void ServeHotPlug(int fd, const RequestHeader& h, Clock::time_point deadline) {
  // The instance id travels in place of data and h.length is its size; the disk and offset fields
  // have no use here and must be 0.
  if (h.length == 0 || h.length > kMaxInstanceId || h.disk != 0 || h.offset != 0)
    return Reply(fd, ERROR_INVALID_PARAMETER, {}, deadline);
  std::string instance_id(h.length, '\0');
  if (!Transfer(fd, instance_id.data(), instance_id.size(), true, deadline)) return;
  uint32_t error = h.op == kPull ? PullSsd(instance_id) : PlugSsd(instance_id);
  // The removal waits for the miniport; the answer gets a fresh time-out.
  Reply(fd, error, {}, Clock::now() + kPeerTimeout);
}

void Serve(int fd) {
  // A point in time and not a span, so header and data share one budget: a header that took 3
  // seconds leaves 2 for the data.
  const Clock::time_point deadline = Clock::now() + kPeerTimeout;
  RequestHeader h{};
  if (!SameUser(fd) || !Transfer(fd, &h, sizeof(h), true, deadline) || h.magic != kRequestMagic)
    return;
  std::vector<uint8_t> data;
  // The length is checked before it sizes a buffer below, so a request cannot make the process
  // allocate more than kMaxTransfer.
  if (h.reserved != 0 || h.length > kMaxTransfer || (h.op == kList && h.length != 0))
    return Reply(fd, ERROR_INVALID_PARAMETER, data, deadline);
  if (h.op == kList) {
    for (const auto& [number, size] : VirtualDiskList()) {
      DiskRecord r{number, 0, size};
      const auto* b = reinterpret_cast<const uint8_t*>(&r);
      data.insert(data.end(), b, b + sizeof(r));
    }
    return Reply(fd, 0, data, deadline);
  }
  if (h.op == kPull || h.op == kPlug) return ServeHotPlug(fd, h, deadline);
  if (h.op != kRead && h.op != kWrite) return Reply(fd, ERROR_INVALID_FUNCTION, data, deadline);
  data.resize(h.length);
  // The data is taken in before the disk is looked up, so a peer that sends everything first still
  // gets its answer for an unknown disk.
  if (h.op == kWrite && !Transfer(fd, data.data(), data.size(), true, deadline)) return;
  std::shared_ptr<VirtualDiskIo> disk = VirtualDiskByNumber(h.disk);
  if (!disk) return Reply(fd, ERROR_FILE_NOT_FOUND, {}, deadline);
  uint32_t error = h.op == kRead ? disk->Read(h.offset, data) : disk->Write(h.offset, data);
  // Without this the reply to a write would send the written bytes back.
  if (h.op == kWrite) data.clear();
  // The disk's I/O may take its own time-out; the answer gets a fresh one.
  Reply(fd, error, data, Clock::now() + kPeerTimeout);
}

class Server {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the thread is joined
  // first.
  ~Server() { Stop(); }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return;
    std::filesystem::path path;
    try {
      path = sim::Machine::Current().folder() / kSocketName;
    } catch (const std::exception&) {
      return;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    std::error_code ignored;
    // A socket file left by an earlier process would make binding to this path fail.
    std::filesystem::remove(path, ignored);
    if (sim::AttachUnixSocket(fd, path, true) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    // Set before the thread starts, because Run reads fd_ without the lock.
    fd_ = fd;
    path_ = path;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    // Joined before the descriptor is closed; otherwise the thread could poll a closed number or
    // one already reused for another file.
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // A time-out and an error both lead back to the check of stop_.
      if (::poll(&pfd, 1, kAcceptPollMs) <= 0) continue;
      int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      Serve(peer);
      ::close(peer);
    }
  }

  // Guards thread_, fd_ and path_ between Start and Stop. Run must not take it, since Stop holds
  // it while it joins the thread.
  std::mutex mu_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  std::filesystem::path path_;
};

Server& TheServer() {
  static Server server;
  return server;
}

}  // namespace

void StartControlSocket() {
  TheServer().Start();
}
void StopControlSocket() {
  TheServer().Stop();
}

}  // namespace vnvme
