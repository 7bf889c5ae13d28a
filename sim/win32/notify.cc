// RegisterDeviceNotificationW: routes the machine's device events to windows
// and services.

#include <dbt.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

#include "sim/machine/device_events.h"
#include "sim/win32/device_notify.h"
#include "sim/win32/device_properties.h"
#include "sim/win32/error_map.h"
#include "sim/win32/io_object.h"
#include "sim/win32/message_queue.h"
#include "sim/win32/text.h"

using sim::win32::Fail;

namespace {

// What one caller asked to hear about. `interface` decides which fields count: `all_classes` and
// `class_guid` when true, `handle` and `instance_id` when false. `service` tells whether
// `recipient` goes to the sink or is a window.
struct Registration {
  HANDLE recipient = nullptr;
  bool service = false;
  bool interface = false;  // else a handle registration
  bool all_classes = false;
  std::string class_guid;   // interface registrations
  HANDLE handle = nullptr;  // handle registrations
  std::string instance_id;
};

// The state shared by registering, unregistering and delivery; `mu` guards all of it. `next` is
// the value of the next notification handle and only counts up, so a closed handle's value is not
// soon given out again.
struct Notify {
  std::mutex mu;
  std::map<uintptr_t, Registration> registrations;
  uintptr_t next = 0x7E000010;
  // Set by the first registration and not cleared when registrations go, so OnDeviceEvent is
  // subscribed once.
  bool subscribed = false;
  sim::win32::ServiceDeviceEventSink sink;
};

// Made on first use and not destroyed, so an event that arrives while the process is ending still
// finds the lock and the map.
Notify& N() {
  static auto* n = new Notify();
  return *n;
}

std::shared_ptr<std::vector<uint8_t>> InterfaceBroadcast(const sim::DeviceEvent& e) {
  std::wstring name = sim::win32::Widen(e.symbolic_link);
  size_t size =
      offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR);
  // The record is variable in length, but never shorter than the declared struct, so the cast
  // below covers a whole one even for an empty name.
  size = std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
  auto buf = std::make_shared<std::vector<uint8_t>>(size, 0);
  auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buf->data());
  b->dbcc_size = static_cast<DWORD>(size);
  b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  b->dbcc_classguid = sim::win32::GuidFromText(e.interface_class);
  std::wmemcpy(b->dbcc_name, name.c_str(), name.size() + 1);
  return buf;
}

// Carries the registration's own handle and id, by which the recipient can tell its registrations
// apart; the record is therefore built anew for each target.
std::shared_ptr<std::vector<uint8_t>> HandleBroadcast(const sim::DeviceEvent& e, HANDLE handle,
                                                      uintptr_t id) {
  size_t size = std::max(offsetof(DEV_BROADCAST_HANDLE, dbch_data) + e.data.size(),
                         sizeof(DEV_BROADCAST_HANDLE));
  auto buf = std::make_shared<std::vector<uint8_t>>(size, 0);
  auto* b = reinterpret_cast<DEV_BROADCAST_HANDLE*>(buf->data());
  b->dbch_size = static_cast<DWORD>(size);
  b->dbch_devicetype = DBT_DEVTYP_HANDLE;
  b->dbch_handle = handle;
  b->dbch_hdevnotify = reinterpret_cast<HDEVNOTIFY>(id);
  std::memcpy(&b->dbch_eventguid, e.event_guid.data(), sizeof(GUID));
  b->dbch_nameoffset = e.name_offset;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!e.data.empty()) std::memcpy(b->dbch_data, e.data.data(), e.data.size());
  return buf;
}

// Services are reached through the sink, and while none is set their events are dropped. Windows
// get a WM_DEVICECHANGE message that carries the record along.
void Deliver(const Registration& r, DWORD event_type,
             std::shared_ptr<std::vector<uint8_t>> broadcast,
             const sim::win32::ServiceDeviceEventSink& sink) {
  if (r.service) {
    if (sink) sink(r.recipient, event_type, std::move(broadcast));
    return;
  }
  sim::win32::SendNotifyMessageWithPayload(static_cast<HWND>(r.recipient), WM_DEVICECHANGE,
                                           event_type, std::move(broadcast));
}

// Copies the registrations and the sink under the lock and delivers after letting it go. A
// recipient that registers or unregisters in answer to the event would otherwise block on `mu`.
void OnDeviceEvent(const sim::DeviceEvent& e) {
  std::vector<std::pair<uintptr_t, Registration>> targets;
  sim::win32::ServiceDeviceEventSink sink;
  {
    std::lock_guard<std::mutex> guard(N().mu);
    for (const auto& [id, r] : N().registrations) targets.emplace_back(id, r);
    sink = N().sink;
  }
  for (const auto& [id, r] : targets) {
    if (e.kind == sim::DeviceEvent::Kind::kCustom) {
      // Custom events go to handle registrations only. They match by device instance and not by
      // handle value, so each registration on the same device gets the event, whichever handle it
      // was made with.
      if (r.interface || !sim::EqualsIgnoreCase(r.instance_id, e.instance_id)) continue;
      Deliver(r, DBT_CUSTOMEVENT, HandleBroadcast(e, r.handle, id), sink);
    } else {
      // The class is compared as exact text, so the event must spell it just as GuidText does.
      if (!r.interface || !(r.all_classes || r.class_guid == e.interface_class)) continue;
      DWORD type = e.kind == sim::DeviceEvent::Kind::kInterfaceArrival ? DBT_DEVICEARRIVAL
                                                                       : DBT_DEVICEREMOVECOMPLETE;
      Deliver(r, type, InterfaceBroadcast(e), sink);
    }
  }
}

}  // namespace

namespace sim::win32 {

// A delivery already under way keeps the sink it copied; later events use the new one.
void SetServiceDeviceEventSink(ServiceDeviceEventSink sink) {
  std::lock_guard<std::mutex> guard(N().mu);
  N().sink = std::move(sink);
}

}  // namespace sim::win32

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
  auto* hdr = static_cast<DEV_BROADCAST_HDR*>(NotificationFilter);
  if (!hRecipient || !hdr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Registration r;
  r.recipient = hRecipient;
  r.service = Flags & DEVICE_NOTIFY_SERVICE_HANDLE;
  if (!r.service && !IsWindow(static_cast<HWND>(hRecipient))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    // A filter need only reach as far as the name, which is not read here.
    if (hdr->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    auto* f = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
    r.interface = true;
    r.all_classes = Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;
    r.class_guid = sim::win32::GuidText(f->dbcc_classguid);
  } else if (hdr->dbch_devicetype == DBT_DEVTYP_HANDLE) {
    if (hdr->dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify)) {
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    auto* f = static_cast<DEV_BROADCAST_HANDLE*>(NotificationFilter);
    auto device = sim::win32::LookupHandleAs<sim::win32::DeviceHandle>(f->dbch_handle);
    // Events are matched by instance id, so a handle that is no device, or a device without an id,
    // could never receive one and is refused.
    if (!device || device->instance_id().empty()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    r.handle = f->dbch_handle;
    r.instance_id = device->instance_id();
  } else {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  uintptr_t id;
  bool subscribe;
  {
    std::lock_guard<std::mutex> guard(N().mu);
    id = N().next++;
    N().registrations[id] = r;
    // Only the first caller finds `subscribed` false. The subscribing itself waits until the lock
    // is released, because OnDeviceEvent takes the same lock.
    subscribe = !N().subscribed;
    N().subscribed = true;
  }
  if (subscribe) sim::DeviceEvents::Instance().Subscribe(OnDeviceEvent);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HDEVNOTIFY>(id);
}

// A handle that is unknown or already unregistered erases nothing and fails with
// ERROR_INVALID_HANDLE.
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle) {
  std::lock_guard<std::mutex> guard(N().mu);
  if (!N().registrations.erase(reinterpret_cast<uintptr_t>(Handle)))
    return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}
