// Device events of this process: interface arrivals and removals (found by
// comparing the device tree of machine.json with what was seen before, so
// changes made by any process of the machine are reported) and custom events
// that the simulated kernel raises on a device (a target-device custom
// notification). The win32 layer subscribes and turns them into
// WM_DEVICECHANGE messages and service device events for the registrations
// made with RegisterDeviceNotificationW.
//
// Subscribers are called on one delivery thread, one event at a time, in the
// order the events were published.

#ifndef TOLVA_SIM_MACHINE_DEVICE_EVENTS_H_
#define TOLVA_SIM_MACHINE_DEVICE_EVENTS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class Machine;

struct DeviceEvent {
  enum class Kind { kInterfaceArrival, kInterfaceRemoval, kCustom };
  Kind kind = Kind::kCustom;
  std::string interface_class;  // arrival/removal: "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"
  std::string symbolic_link;    // arrival/removal
  std::string instance_id;      // the device the event is about
  std::array<uint8_t, 16> event_guid{};  // custom: the event GUID in memory layout
  int32_t name_offset = -1;              // custom: offset of a text in `data`, -1 for none
  std::vector<uint8_t> data;             // custom: the event's data
};

class DeviceEvents {
 public:
  using Subscriber = std::function<void(const DeviceEvent&)>;

  static DeviceEvents& Instance();

  // The first subscriber starts watching the current machine's device tree.
  int Subscribe(Subscriber subscriber);
  void Unsubscribe(int id);

  // Queues an event for the subscribers (the simulated kernel's custom
  // events); without subscribers it is dropped.
  void Publish(DeviceEvent event);

  // Compares the machine's interfaces with those seen last and publishes the
  // differences now (the watcher does this by itself when machine.json
  // changes; tests call it to be sure the diff has been taken).
  void PollMachine();

  // Waits until every event published so far has been delivered.
  void Drain();

 private:
  DeviceEvents() = default;
  struct Impl;
  Impl& impl();
};

// Builds the custom event that a driver reports on `instance_id`: GUID text
// "{9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}", data bytes, optional text offset.
DeviceEvent MakeCustomEvent(const std::string& instance_id, const std::string& event_guid,
                            std::vector<uint8_t> data, int32_t name_offset = -1);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_DEVICE_EVENTS_H_
