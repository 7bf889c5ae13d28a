/*
 * Implements the completion of device requests and the process-wide table that finds the object
 * behind a device or name. A device lookup tries the registered object, then the factories in
 * order, then the inbox stack; a name lookup has no factory step. One mutex guards the table, but
 * factories, hooks and inbox functions are copied out and called unlocked, because they may call
 * back into it.
 */
#include "sim/machine/device_object.h"

#include <algorithm>
#include <cctype>

namespace sim {
namespace {

std::string Key(std::string_view s) {
  std::string k(s);
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

}  // namespace

// The spans view the request's own vectors, so the class must keep declaring the copies before the
// spans: members are initialized in declaration order.
DeviceRequest::DeviceRequest(Kind kind, uint32_t control_code, std::vector<uint8_t> input,
                             size_t output_size, uint64_t offset, Completion completion)
    : kind_(kind),
      control_code_(control_code),
      input_copy_(std::move(input)),
      output_copy_(output_size),
      input_(input_copy_),
      output_(output_copy_),
      offset_(offset),
      completion_(std::move(completion)) {}

DeviceRequest::DeviceRequest(Kind kind, std::span<const uint8_t> data, std::span<uint8_t> buffer,
                             uint64_t offset, Completion completion)
    : kind_(kind),
      control_code_(0),
      input_(data),
      output_(buffer),
      offset_(offset),
      completion_(std::move(completion)) {}

void DeviceRequest::Complete(uint32_t error, uint64_t bytes) {
  // The atomic exchange lets one of several racing threads through. completed() is therefore
  // already true while the callback is still running.
  if (completed_.exchange(true)) return;  // a second completion is a driver bug; ignore it
  // A read into 4096 bytes that reports 5000 is cut to 4096. A write keeps its count, since its
  // output may be empty and the cut would make it 0.
  if (kind_ != Kind::kWrite) bytes = std::min<uint64_t>(bytes, output_.size());
  // Moved to a local so that whatever the callback captured is released when this call ends, even
  // if the request lives on.
  Completion done = std::move(completion_);
  completion_ = nullptr;
  if (done)
    done(error, bytes, std::span<const uint8_t>(output_.data(), kind_ == Kind::kWrite ? 0 : bytes));
}

DeviceObjects& DeviceObjects::Instance() {
  static auto* objects = new DeviceObjects();
  return *objects;
}

int DeviceObjects::AddFactory(Factory factory) {
  std::lock_guard<std::mutex> guard(mu_);
  int id = next_factory_++;
  factories_.emplace_back(id, std::move(factory));
  return id;
}

int DeviceObjects::AddHostFactory(Factory factory) {
  // AddFactory locks mu_ itself, and the mutex is not recursive, so this call comes before the
  // guard.
  int id = AddFactory(std::move(factory));
  std::lock_guard<std::mutex> guard(mu_);
  host_factories_.insert(id);
  return id;
}

void DeviceObjects::RemoveFactory(int id) {
  std::lock_guard<std::mutex> guard(mu_);
  std::erase_if(factories_, [id](const auto& f) { return f.first == id; });
  host_factories_.erase(id);
}

void DeviceObjects::Register(std::string_view instance_id, std::shared_ptr<DeviceObject> object) {
  std::lock_guard<std::mutex> guard(mu_);
  // Replaces an object already registered for the same id in any letter case.
  by_instance_[Key(instance_id)] = std::move(object);
}

void DeviceObjects::Unregister(std::string_view instance_id) {
  std::lock_guard<std::mutex> guard(mu_);
  by_instance_.erase(Key(instance_id));
}

void DeviceObjects::RegisterName(std::string_view name, std::shared_ptr<DeviceObject> object) {
  std::lock_guard<std::mutex> guard(mu_);
  by_name_[Key(name)] = std::move(object);
}

void DeviceObjects::AddDriverChangeHook(DriverChangeHook hook) {
  std::lock_guard<std::mutex> guard(mu_);
  driver_change_hooks_.push_back(std::move(hook));
}

void DeviceObjects::DriverChanged(const Device& device) {
  std::vector<DriverChangeHook> hooks;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Dropped before the hooks run, so that an open during or after them does not find the old
    // driver's object in the table.
    by_instance_.erase(Key(device.instance_id));
    hooks = driver_change_hooks_;
  }
  // Unlocked: starting a driver registers further objects.
  for (const DriverChangeHook& hook : hooks) hook(device);
}

void DeviceObjects::UnregisterName(std::string_view name) {
  std::lock_guard<std::mutex> guard(mu_);
  by_name_.erase(Key(name));
}

std::shared_ptr<DeviceObject> DeviceObjects::ForDevice(const Device& device,
                                                       const DeviceInterface* interface) {
  std::vector<Factory> factories;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = by_instance_.find(Key(device.instance_id));
    if (it != by_instance_.end()) return it->second;
    for (auto& f : factories_) factories.push_back(f.second);
  }
  // Factories run unlocked: starting a driver may register further objects.
  for (auto& factory : factories) {
    std::shared_ptr<DeviceObject> object = factory(device, interface);
    if (!object) continue;
    std::lock_guard<std::mutex> guard(mu_);
    // If another thread, or the factory itself, registered an object meanwhile, emplace keeps that
    // one and it is returned, so all openers share a single object.
    auto [it, inserted] = by_instance_.emplace(Key(device.instance_id), object);
    return it->second;
  }
  Factory inbox;
  {
    std::lock_guard<std::mutex> guard(mu_);
    inbox = inbox_devices_;
  }
  // Not stored in by_instance_, so a factory or registration added later takes over at the next
  // open.
  return inbox ? inbox(device, interface) : nullptr;
}

void DeviceObjects::SetInboxStacks(Factory devices, NameFactory names) {
  std::lock_guard<std::mutex> guard(mu_);
  inbox_devices_ = std::move(devices);
  inbox_names_ = std::move(names);
}

std::shared_ptr<DeviceObject> DeviceObjects::ForName(std::string_view name) {
  NameFactory inbox;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = by_name_.find(Key(name));
    if (it != by_name_.end()) return it->second;
    inbox = inbox_names_;
  }
  return inbox ? inbox(name) : nullptr;
}

void DeviceObjects::Clear() {
  std::lock_guard<std::mutex> guard(mu_);
  // Inbox stacks, driver change hooks and the id counter stay as they are, so ids handed out
  // earlier are not reused.
  std::erase_if(factories_, [this](const auto& f) { return !host_factories_.contains(f.first); });
  by_instance_.clear();
  by_name_.clear();
}

}  // namespace sim
