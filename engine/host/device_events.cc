/*
 * Turns Windows device broadcasts into calls on the published service. Registration asks for two
 * kinds of notice, disk interface changes and events from the kernel device, and keeps both
 * handles in one mutex-guarded record until they are unregistered. A broadcast enters through
 * HandleDeviceEvent, which picks the disk or kernel handler by the device type in its header; with
 * no published service, the event is dropped. For a console run, a hidden window on its own thread
 * receives the broadcasts, registers once it exists and unregisters after its message loop ends.
 */
#include "engine/host/device_events.h"

#include <dbt.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "engine/host/kernel_drive_event.h"
#include "engine/host/run_state.h"
#include "engine/host/tolva_service.h"
#include "engine/platform/volumes.h"

namespace tolva {
namespace {

// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
constexpr GUID kDiskInterfaceGuid = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr wchar_t kWindowName[] = L"ConsoleRegisterDeviceEvents";

// The mutex guards both handles; null means there is no registration to release.
struct Notices {
  std::mutex mutex;
  HDEVNOTIFY disk = nullptr;
  HDEVNOTIFY kernel = nullptr;
};

// Allocated once and never deleted, so the record stays usable even while other statics are being
// destroyed at exit.
Notices& Registered() {
  static auto* notices = new Notices();
  return *notices;
}

// The interface path of a disk broadcast as bytes: each wide character keeps
// only its low byte.
std::string NarrowName(const DEV_BROADCAST_DEVICEINTERFACE_W* b) {
  // Characters that fit in the broadcast after the fixed fields, which bounds the loop even
  // without a terminator: with the name at offset 28, a size of 48 leaves room for (48 - 28) / 2 =
  // 10.
  size_t room =
      (b->dbcc_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(WCHAR);
  std::string name;
  for (size_t i = 0; i < room && b->dbcc_name[i] != 0; ++i)
    name.push_back(static_cast<char>(b->dbcc_name[i] & 0xFF));
  return name;
}

void HandleKernelBroadcast(const DEV_BROADCAST_HANDLE* b) {
  if (std::memcmp(&b->dbch_eventguid, &kKernelEventGuid, sizeof(GUID)) != 0) return;
  size_t header = offsetof(DEV_BROADCAST_HANDLE, dbch_data);
  // The subtraction below is unsigned: a size under the header's would wrap to a huge payload
  // length.
  if (b->dbch_size < header) return;
  uint32_t type;
  std::string nqn;
  if (!ParseKernelEvent(b->dbch_data, b->dbch_size - header, &type, &nqn)) return;
  // The shared pointer keeps the service alive until the call returns.
  if (std::shared_ptr<TolvaService> service = PublishedService())
    service->HandleKernelDriveEvent(type, nqn);
}

void HandleDiskBroadcast(DWORD code, const DEV_BROADCAST_DEVICEINTERFACE_W* b) {
  std::string path = NarrowName(b);
  spdlog::debug("HandleDeviceEvent: evType {} devpath {}", code, path);
  std::shared_ptr<TolvaService> service = PublishedService();
  if (!service) return;
  if (code == DBT_DEVICEREMOVECOMPLETE) {
    service->handle_disk_removed(path);
  } else if (code == DBT_DEVICEARRIVAL) {
    std::string identity;
    int kind = 0;
    // A path that parses reports its subsystem before the disk; one that does not still reports
    // the disk.
    if (parse_disk_path(path, &identity, &kind) >= 0) service->handle_nvme_subsys_added(identity);
    service->handle_disk_added(path);
  }
}

// WM_CLOSE takes the default branch, where DefWindowProcW destroys the window; the resulting
// WM_DESTROY posts the quit message that ends the thread's loop.
LRESULT CALLBACK DeviceEventWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_POWERBROADCAST:
      HandlePowerEvent(static_cast<DWORD>(wparam));
      return TRUE;
    case WM_DEVICECHANGE:
      if (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE ||
          wparam == DBT_CUSTOMEVENT)
        HandleDeviceEvent(static_cast<DWORD>(wparam), reinterpret_cast<const void*>(lparam));
      else
        HandlePowerEvent(static_cast<DWORD>(wparam));
      return TRUE;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

// Returns 1 only when both registrations succeed. `service` must match what `recipient` is: a
// service status handle or a window.
int RegisterDeviceEvents(HANDLE recipient, bool service, HANDLE kernel_device) {
  DWORD flags = service ? DEVICE_NOTIFY_SERVICE_HANDLE : DEVICE_NOTIFY_WINDOW_HANDLE;
  Notices& notices = Registered();
  std::lock_guard lock(notices.mutex);

  DEV_BROADCAST_DEVICEINTERFACE_W disk{};
  disk.dbcc_size = sizeof(disk);
  disk.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  disk.dbcc_classguid = kDiskInterfaceGuid;
  notices.disk = RegisterDeviceNotificationW(recipient, &disk, flags);
  if (notices.disk == nullptr) {
    spdlog::error("Failed register disk device interface notify");
    return 0;
  }

  DEV_BROADCAST_HANDLE kernel{};
  kernel.dbch_size = sizeof(kernel);
  kernel.dbch_devicetype = DBT_DEVTYP_HANDLE;
  kernel.dbch_handle = kernel_device;
  notices.kernel = RegisterDeviceNotificationW(recipient, &kernel, flags);
  if (notices.kernel == nullptr) {
    spdlog::error("Failed register device interface notify");
    // The disk handle stays stored here, so UnregisterDeviceEvents can still release it.
    return 0;
  }
  return 1;
}

void UnregisterDeviceEvents() {
  Notices& notices = Registered();
  std::lock_guard lock(notices.mutex);
  // The null checks cover a partial registration, and clearing the handles makes a repeated call
  // harmless.
  if (notices.kernel != nullptr) UnregisterDeviceNotification(notices.kernel);
  if (notices.disk != nullptr) UnregisterDeviceNotification(notices.disk);
  notices.kernel = nullptr;
  notices.disk = nullptr;
}

void HandleDeviceEvent(DWORD code, const void* broadcast) {
  if (broadcast == nullptr) return;
  // Broadcast structures share these leading fields, so the type can be read before choosing the
  // full structure to cast to.
  auto* header = static_cast<const DEV_BROADCAST_HDR*>(broadcast);
  if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
    if (code == DBT_CUSTOMEVENT)
      HandleKernelBroadcast(static_cast<const DEV_BROADCAST_HANDLE*>(broadcast));
  } else if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    HandleDiskBroadcast(code, static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(broadcast));
  }
}

void HandlePowerEvent(DWORD code) {
  if (code == PBT_APMSUSPEND) spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
  if (code == PBT_APMRESUMESUSPEND) spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
}

ConsoleDeviceEventWindow::ConsoleDeviceEventWindow(HANDLE kernel_device) {
  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  // A window's messages go to the thread that created it, so creation and the loop share this one.
  thread_ = std::thread([this, kernel_device, &ready] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = DeviceEventWindowProc;
    window_class.lpszClassName = kWindowName;
    RegisterClassExW(&window_class);
    window_ = CreateWindowExW(0, kWindowName, kWindowName, WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, nullptr, nullptr);
    if (window_ != nullptr) registered_ = RegisterDeviceEvents(window_, false, kernel_device);
    // Signalled even when window creation failed, or the constructor would wait forever.
    ready.set_value();
    if (window_ == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    UnregisterDeviceEvents();
    // A class can be unregistered only once its windows are gone, which the end of the loop
    // implies.
    UnregisterClassW(kWindowName, nullptr);
  });
  // The thread uses the local promise by reference, and after this wait `window_` is set for the
  // destructor to read.
  started.wait();
}

ConsoleDeviceEventWindow::~ConsoleDeviceEventWindow() {
  // The window belongs to its thread: it is closed there.
  if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
  // The thread uses this object's members, and destroying a joinable std::thread would terminate
  // the process.
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolva
