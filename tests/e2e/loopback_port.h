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

// A port nobody listens on right now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Address(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace loopback

#endif  // TOLVA_TESTS_E2E_LOOPBACK_PORT_H_
