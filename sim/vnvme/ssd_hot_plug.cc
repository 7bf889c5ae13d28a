#include "sim/vnvme/ssd_hot_plug.h"

#include "win32/winerror.h"

#include <mutex>
#include <optional>
#include <string>

#include "sim/machine/machine.h"
#include "sim/vnvme/drive_arrival.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/storport_sim.h"

namespace vnvme {
namespace {

// One change of the machine's hardware at a time.
std::mutex& HotPlugMutex() {
  static std::mutex mu;
  return mu;
}

// The NQN of the machine's SSD on `instance_id`, or empty text.
std::string NqnOf(sim::Machine& machine, const std::string& instance_id) {
  std::shared_ptr<const nlohmann::json> state = machine.State();
  for (const auto& ssd : state->value("nvme", nlohmann::json::array()))
    if (sim::EqualsIgnoreCase(ssd.value("device", ""), instance_id)) return ssd.value("nqn", "");
  return "";
}

}  // namespace

uint32_t PullSsd(const std::string& instance_id) {
  std::lock_guard<std::mutex> lock(HotPlugMutex());
  sim::Machine& machine = sim::Machine::Current();
  std::optional<sim::Device> device = machine.FindDevice(instance_id);
  if (!device || device->kind != "nvme") return ERROR_FILE_NOT_FOUND;
  if (!sim::storport::SurpriseRemove(instance_id)) return ERROR_DEVICE_NOT_CONNECTED;
  machine.SetPresent(instance_id, false);
  return 0;
}

uint32_t PlugSsd(const std::string& instance_id) {
  std::lock_guard<std::mutex> lock(HotPlugMutex());
  sim::Machine& machine = sim::Machine::Current();
  std::optional<sim::Device> device = machine.FindDevice(instance_id);
  if (!device || device->kind != "nvme") return ERROR_FILE_NOT_FOUND;
  if (device->present) return ERROR_ALREADY_EXISTS;
  machine.SetPresent(instance_id, true);
  device->present = true;
  // Binding it again to its driver makes its disk present when that driver
  // presents one (Windows' own).
  machine.Bind(instance_id, device->driver);
  sim::Kernel::Instance().ReinsertDevice(*device);
  AnnounceDriveArrival(NqnOf(machine, instance_id));
  return 0;
}

}  // namespace vnvme
