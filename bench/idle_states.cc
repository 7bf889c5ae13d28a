#include "bench/idle_states.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace bench {

// The request lasts while the device stays open: a latency of zero keeps
// every processor in its polling idle state.
PollingIdle::PollingIdle() {
  fd_ = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  const int32_t latency_us = 0;
  if (::write(fd_, &latency_us, sizeof(latency_us)) != sizeof(latency_us)) {
    ::close(fd_);
    fd_ = -1;
  }
}

PollingIdle::~PollingIdle() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace bench
