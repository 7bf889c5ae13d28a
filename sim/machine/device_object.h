// Device objects: what a handle opened on a device path talks to. The kernel
// side of the simulation (and tests) implement DeviceObject; the win32 layer
// turns CreateFileW on a device path into a handle on one, and DeviceIoControl,
// ReadFile and WriteFile on that handle into DeviceRequests.
//
// Objects live in the process that uses them. A path reaches an object in one
// of two ways:
//  - an interface symbolic link of the device tree ("\\?\pci#ven_...#{...}"):
//    the object registered for that device instance, or else the first
//    factory that answers for the device (the simulated kernel registers a
//    factory that starts the bound driver on first open);
//  - a name ("\\.\PhysicalDrive0", "\\.\NAME"): the object registered under
//    that name.

#ifndef TOLVA_SIM_MACHINE_DEVICE_OBJECT_H_
#define TOLVA_SIM_MACHINE_DEVICE_OBJECT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/device_tree.h"

namespace sim {

// One I/O request on a device. The device completes it exactly once, from any
// thread, at any time: inside Dispatch (completed at once) or later, after
// MarkPending (the caller then sees ERROR_IO_PENDING, as for a request that a
// Windows driver returns pending).
//
// A control request carries copies of its buffers (buffered I/O): the caller
// may reuse its own as soon as the request is issued. A read or write made
// with the direct constructor refers to the caller's buffer instead, which
// the device reads or fills in place (direct I/O): the caller keeps that
// buffer until the request completes, as ReadFile and WriteFile callers do,
// and the device touches it only before it completes the request.
class DeviceRequest {
 public:
  enum class Kind { kControl, kRead, kWrite, kFlush };
  // Called once with the Windows error (0 on success), the byte count and the
  // output bytes; installed by whoever issued the request.
  using Completion =
      std::function<void(uint32_t error, uint64_t bytes, std::span<const uint8_t> output)>;

  // Buffered: the request owns `input` and a zeroed output of `output_size`.
  DeviceRequest(Kind kind, uint32_t control_code, std::vector<uint8_t> input, size_t output_size,
                uint64_t offset, Completion completion);
  // Direct: a write of `data` or a read into `buffer` (the other one empty),
  // both the caller's own memory.
  DeviceRequest(Kind kind, std::span<const uint8_t> data, std::span<uint8_t> buffer,
                uint64_t offset, Completion completion);

  Kind kind() const { return kind_; }
  uint32_t control_code() const { return control_code_; }
  // Control input, or the data of a write.
  std::span<const uint8_t> input() const { return input_; }
  // Room for the answer (control output, or read data); its size is the
  // caller's output size or read length.
  std::span<uint8_t> output() { return output_; }
  uint64_t offset() const { return offset_; }  // byte offset of a read/write

  void MarkPending() { pending_ = true; }
  bool pending() const { return pending_; }
  // `bytes` is the count of valid output bytes (control, read) or of bytes
  // taken (write); it is cut to the output size for controls and reads.
  void Complete(uint32_t error, uint64_t bytes);
  bool completed() const { return completed_; }

  // CancelIo/CancelIoEx set this; a device may complete the request with
  // ERROR_OPERATION_ABORTED (995) when it sees it.
  void RequestCancel() { cancel_requested_ = true; }
  bool cancel_requested() const { return cancel_requested_; }

  // Polled I/O: the issuer calls DeviceObject::Poll from the issuing thread
  // until the request completes, as a driver polls a completion queue
  // instead of taking an interrupt. A device may then leave the request
  // pending and complete it from a later Poll of that thread, without waking
  // anyone; devices that do not poll complete it as any other.
  void AskPolledCompletion() { polled_ = true; }
  bool polled() const { return polled_; }

 private:
  const Kind kind_;
  const uint32_t control_code_;
  const std::vector<uint8_t> input_copy_;  // buffered requests only
  std::vector<uint8_t> output_copy_;       // buffered requests only
  const std::span<const uint8_t> input_;
  const std::span<uint8_t> output_;
  const uint64_t offset_;
  Completion completion_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> completed_{false};
  std::atomic<bool> cancel_requested_{false};
  bool polled_ = false;
};

using DeviceRequestPtr = std::shared_ptr<DeviceRequest>;

class DeviceObject {
 public:
  virtual ~DeviceObject() = default;
  // A handle is being opened; return a Windows error to refuse it.
  virtual uint32_t Open(uint32_t desired_access, uint32_t share_mode) { return 0; }
  // A handle opened on this object was closed.
  virtual void Close() {}
  virtual void Dispatch(const DeviceRequestPtr& request) = 0;
  // Completes the calling thread's polled requests that the device has
  // finished (DeviceRequest::AskPolledCompletion). With `wait`, a device
  // may sleep up to that long for one when none has finished, so that an
  // issuer with nothing else to do leaves its processor to others.
  virtual void Poll(std::chrono::microseconds wait = {}) {}
};

// The process-wide table of device objects and factories.
class DeviceObjects {
 public:
  // Returns the object for `device`, or nullptr; `interface` is the interface
  // through which it is opened (null when opened by name).
  using Factory = std::function<std::shared_ptr<DeviceObject>(const Device& device,
                                                              const DeviceInterface* interface)>;

  static DeviceObjects& Instance();

  // Factories are asked in the order they were added; the object a factory
  // returns is kept for the device instance until Unregister.
  int AddFactory(Factory factory);
  // A factory of the simulated host's own layers (the kernel's, which starts
  // the bound driver), added once per process: Clear keeps it, so every
  // machine a process opens after the first still reaches its drivers.
  int AddHostFactory(Factory factory);
  void RemoveFactory(int id);

  void Register(std::string_view instance_id, std::shared_ptr<DeviceObject> object);
  void Unregister(std::string_view instance_id);
  // Names compare without regard to case ("PhysicalDrive0").
  void RegisterName(std::string_view name, std::shared_ptr<DeviceObject> object);
  void UnregisterName(std::string_view name);

  std::shared_ptr<DeviceObject> ForDevice(const Device& device, const DeviceInterface* interface);
  std::shared_ptr<DeviceObject> ForName(std::string_view name);

  // The last resort for devices and names that no factory or registration
  // answers: the operating system's own device stacks (disks, volumes,
  // controllers on inbox drivers). Objects it returns are not kept, and
  // Clear does not drop it.
  using NameFactory = std::function<std::shared_ptr<DeviceObject>(std::string_view name)>;
  void SetInboxStacks(Factory devices, NameFactory names);

  // Plug and Play after a driver was installed on `device` (which carries
  // the new driver): the host's layers take the old driver's stack down and
  // start the new one, as Windows does. Hooks are kept by Clear.
  using DriverChangeHook = std::function<void(const Device& device)>;
  void AddDriverChangeHook(DriverChangeHook hook);
  void DriverChanged(const Device& device);

  // Drops every object, name and factory but the host's (tests).
  void Clear();

 private:
  std::mutex mu_;
  std::set<int> host_factories_;
  int next_factory_ = 1;
  std::vector<std::pair<int, Factory>> factories_;
  std::map<std::string, std::shared_ptr<DeviceObject>> by_instance_;  // key: upper-case id
  std::map<std::string, std::shared_ptr<DeviceObject>> by_name_;      // key: upper-case name
  Factory inbox_devices_;
  std::vector<DriverChangeHook> driver_change_hooks_;
  NameFactory inbox_names_;
};

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_DEVICE_OBJECT_H_
