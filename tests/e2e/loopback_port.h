// Loopback addresses and free ports for programs that start a server process
// and connect to it: the end-to-end tests and the start-up benchmark.

#ifndef TOLVA_TESTS_E2E_LOOPBACK_PORT_H_
#define TOLVA_TESTS_E2E_LOOPBACK_PORT_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace loopback {

// 127.0.0.1:`port`.
inline sockaddr_in Address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A loopback port bound for as long as this lives and never listened on:
// no other server takes it meanwhile, and a connection to it is refused.
// Port 0 when no port could be bound.
class BoundPort {
 public:
  BoundPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = Address(0);
    socklen_t length = sizeof(address);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~BoundPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port nobody listens on right now.
inline int FreePort() {
  return BoundPort().port();
}

}  // namespace loopback

#endif  // TOLVA_TESTS_E2E_LOOPBACK_PORT_H_
