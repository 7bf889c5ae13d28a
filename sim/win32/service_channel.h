// The control channel of a running service: a Unix stream socket in the
// machine folder on which the service process's dispatcher thread accepts one
// control request per connection and answers with the handler's result.
//
// Wire format, native byte order (both ends run on one host):
//   request: u32 magic, u32 control, u32 event type, u32 data length, data
//   reply:   u32 magic, u32 handler result

#ifndef TOLVA_SIM_WIN32_SERVICE_CHANNEL_H_
#define TOLVA_SIM_WIN32_SERVICE_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace sim::win32 {

struct ControlRequest {
  uint32_t control = 0;
  uint32_t event_type = 0;
  std::vector<uint8_t> data;  // the event data record (device events)
};

enum class ChannelResult {
  kAnswered,     // the handler ran; its result was returned
  kNotListening, // no service listens on the socket
  kTimedOut,     // the handler did not answer in time
};

// Sends one request and waits up to `timeout` for the handler's result.
ChannelResult SendControlRequest(const std::filesystem::path& socket_path,
                                 const ControlRequest& request,
                                 std::chrono::milliseconds timeout, uint32_t* handler_result);

// One accepted request, answered with Reply (or dropped unanswered).
class ControlConnection {
 public:
  ControlConnection(int fd, ControlRequest request) : fd_(fd), request_(std::move(request)) {}
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  const ControlRequest& request() const { return request_; }
  void Reply(uint32_t result);

 private:
  int fd_;
  ControlRequest request_;
};

class ControlListener {
 public:
  // Listens on `socket_path`, replacing a stale socket; null when it cannot.
  static std::unique_ptr<ControlListener> Listen(const std::filesystem::path& socket_path);
  ~ControlListener();  // stops listening and removes the socket

  int fd() const { return fd_; }  // readable when a request waits
  // Takes one waiting request; none when the client sent nothing usable.
  std::unique_ptr<ControlConnection> Accept();

 private:
  ControlListener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_SERVICE_CHANNEL_H_
