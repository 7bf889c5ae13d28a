// Where device events registered for a service go. The service layer installs
// a sink that hands each event to the service's control handler
// (SERVICE_CONTROL_DEVICEEVENT) on its dispatcher thread.

#ifndef TOLVA_SIM_WIN32_DEVICE_NOTIFY_H_
#define TOLVA_SIM_WIN32_DEVICE_NOTIFY_H_

#include <functional>
#include <memory>
#include <vector>

#include <windows.h>

namespace sim::win32 {

// Called on the notification thread with the recipient given to
// RegisterDeviceNotificationW, the event type (DBT_DEVICEARRIVAL, ...) and the
// broadcast record (a DEV_BROADCAST_* the handler reads through its
// lpEventData); the record lives as long as the shared pointer is held.
using ServiceDeviceEventSink = std::function<void(HANDLE status_handle, DWORD event_type,
                                                  std::shared_ptr<std::vector<uint8_t>> broadcast)>;

void SetServiceDeviceEventSink(ServiceDeviceEventSink sink);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_DEVICE_NOTIFY_H_
