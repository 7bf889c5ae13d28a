// The engine's control channel to the virtual NVMe controller driver.

#ifndef TOLVA_ENGINE_PLATFORM_KERNEL_CHANNEL_H_
#define TOLVA_ENGINE_PLATFORM_KERNEL_CHANNEL_H_

#include <memory>

// Shared holder of one operating-system handle.
class TolvaHandle {
 public:
  virtual void* native() const = 0;
  virtual ~TolvaHandle() = default;
};

#endif  // TOLVA_ENGINE_PLATFORM_KERNEL_CHANNEL_H_
