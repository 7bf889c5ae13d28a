// The engine's control channel to the virtual NVMe controller driver: one
// control device (the storage-port interface of the device described as
// "Tolva Virtual NVMe Controller"), opened for overlapped I/O, and one
// request envelope carried by IOCTL_MINIPORT_PROCESS_SERVICE_IRP.

#ifndef TOLVA_ENGINE_PLATFORM_KERNEL_CHANNEL_H_
#define TOLVA_ENGINE_PLATFORM_KERNEL_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <vector>

// Shared holder of one operating-system handle.
class TolvaHandle {
 public:
  // The held handle; null when there is none.
  virtual void* native() const = 0;
  virtual ~TolvaHandle() = default;
};

// Holds one Windows handle and closes it when destroyed.
class TolvaWinHandle : public TolvaHandle {
 public:
  explicit TolvaWinHandle(void* handle) : handle_(handle) {}
  ~TolvaWinHandle() override;
  TolvaWinHandle(const TolvaWinHandle&) = delete;
  TolvaWinHandle& operator=(const TolvaWinHandle&) = delete;
  void* native() const override { return handle_; }

 private:
  void* handle_;
};

// The owning shared reference to a new handle holder.
std::shared_ptr<TolvaHandle> wrap_handle(TolvaWinHandle* handle);

// Opens the control device; empty when none is found or it cannot be opened.
std::shared_ptr<TolvaHandle> open_kernel_interface();

// The envelope {u32 payload + 16, u32 code, u32 payload length, payload, 4
// zero bytes} of one request.
std::vector<uint8_t> BuildKernelControlRequest(uint32_t code, const void* payload, uint32_t payload_length);

// Sends one request and waits for it. True when the driver completed it
// successfully; otherwise `error` receives the Windows error.
bool SendControlRequest(void* handle, uint32_t code, const void* payload, uint32_t payload_length, void* output,
                        uint32_t output_size, uint32_t* error);

#endif  // TOLVA_ENGINE_PLATFORM_KERNEL_CHANNEL_H_
