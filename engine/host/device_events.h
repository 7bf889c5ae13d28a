// How device notices reach the engine: Windows' disk-interface arrivals and
// removals, and the drive events that the kernel library raises on the
// virtual NVMe controller's device (a custom notice: a 32-bit event type and
// the drive's NQN). In a service run they come through the service control
// handler, in a console run through a hidden window; both hand them to
// HandleDeviceEvent, which passes them on to the published service.

#ifndef TOLVA_ENGINE_HOST_DEVICE_EVENTS_H_
#define TOLVA_ENGINE_HOST_DEVICE_EVENTS_H_

#include <windows.h>

#include <thread>

namespace tolva {

// Registers the disk-interface notice and the handle notice on the kernel
// channel's device for `recipient`: a service status handle when `service`,
// else a window. 1 when both are registered, 0 otherwise (logged).
int RegisterDeviceEvents(HANDLE recipient, bool service, HANDLE kernel_device);
// Unregisters both notices, the kernel one first; nothing when none is.
void UnregisterDeviceEvents();

// One device-change notice: `code` (DBT_DEVICEARRIVAL, ...) and its
// broadcast record.
void HandleDeviceEvent(DWORD code, const void* broadcast);
void HandlePowerEvent(DWORD code);

// The hidden window "ConsoleRegisterDeviceEvents" of a console run, on a
// thread of its own that pumps its messages; it registers the notices for
// itself and unregisters them when its loop ends.
class ConsoleDeviceEventWindow {
 public:
  explicit ConsoleDeviceEventWindow(HANDLE kernel_device);
  // Destroys the window and joins its thread.
  ~ConsoleDeviceEventWindow();
  ConsoleDeviceEventWindow(const ConsoleDeviceEventWindow&) = delete;
  ConsoleDeviceEventWindow& operator=(const ConsoleDeviceEventWindow&) = delete;

  // Waits for the registration: 1 when both notices are registered.
  int registered() const { return registered_; }

 private:
  void Run(HANDLE kernel_device);

  std::thread thread_;
  HWND window_ = nullptr;
  int registered_ = 0;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_DEVICE_EVENTS_H_
