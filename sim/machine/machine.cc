#include "sim/machine/machine.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "sim/machine/device_events.h"
#include "sim/machine/event_catalogue_file.h"
#include "sim/machine/file_lock.h"
#include "sim/machine/led_files.h"
#include "sim/machine/machine_builder.h"

namespace sim {
namespace {

using nlohmann::json;

std::mutex& CurrentMutex() {
  static std::mutex mu;
  return mu;
}

// Every machine this process opened; the last one is current.
std::vector<std::unique_ptr<Machine>>& Machines() {
  static auto* machines = new std::vector<std::unique_ptr<Machine>>();
  return *machines;
}

// The current machine, read without the lock by the platform calls that ask
// for it on every request. Machines are never dropped, so the pointer stays
// valid; it changes only with the list, under the lock.
std::atomic<Machine*>& CurrentPointer() {
  static std::atomic<Machine*> current{nullptr};
  return current;
}

// What the host's layers stop when the process leaves a machine.
std::vector<std::function<void()>>& LeaveHooks() {
  static auto* hooks = new std::vector<std::function<void()>>();
  return *hooks;
}

std::vector<Device> DevicesOf(const json& state) {
  std::vector<Device> out;
  if (state.contains("devices")) out = state.at("devices").get<std::vector<Device>>();
  return out;
}

// Lock files are all that an opener leaves in a folder before a machine is
// written there.
bool HoldsNoFiles(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name != "create.lock" && name != "machine.lock") return false;
  }
  return true;
}

// A machine is written only into a new or empty folder: files already there
// (backing images of SSDs above all) are never resized or overwritten.
void CheckNewMachineFolder(const std::filesystem::path& folder) {
  if (std::filesystem::exists(folder / "machine.json")) {
    throw std::runtime_error("a machine exists in " + folder.string());
  }
  if (!HoldsNoFiles(folder)) {
    throw std::runtime_error("the simulated machine folder " + folder.string() +
                             " holds files but no machine.json; a machine is built only in an "
                             "empty or new folder");
  }
}

// Every process of the machine writes its shared state into the folder.
void CheckWritable(const std::filesystem::path& folder) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    int err = errno;
    throw std::runtime_error("the simulated machine folder " + folder.string() +
                             " is not writable: " + std::strerror(err));
  }
}

void WriteNewMachine(const std::filesystem::path& folder, const json& state) {
  std::filesystem::create_directories(folder / "drive_c");
  JsonFile file(folder / "machine.json", folder / "machine.lock");
  file.Update([&](json& doc) {
    if (!doc.empty()) throw std::runtime_error("a machine exists in " + folder.string());
    doc = state;
    return true;
  });
  Registry registry(folder / "registry.json", folder / "machine.lock");
  SeedRegistry(registry);
  for (const char* dir :
       {"Program Files", "Windows/INF", "Windows/System32/drivers", "ProgramData"}) {
    std::filesystem::create_directories(folder / "drive_c" / dir);
  }
  // The system library whose version resource tells the Windows build.
  std::ofstream(folder / "drive_c" / "Windows" / "System32" / "kernel32.dll")
      << "simulated system library\n";
}

}  // namespace

std::filesystem::path Machine::DefaultFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "tolva-sim" / "default";
  }
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home && *home ? home : "/tmp";
  return base / ".local" / "share" / "tolva-sim" / "default";
}

Machine& Machine::Current() {
  if (Machine* current = CurrentPointer().load(std::memory_order_acquire)) return *current;
  std::lock_guard<std::mutex> guard(CurrentMutex());
  auto& machines = Machines();
  if (machines.empty()) {
    const char* env = std::getenv("TOLVA_SIM_MACHINE");
    std::filesystem::path folder = env && *env ? std::filesystem::path(env) : DefaultFolder();
    try {
      machines.push_back(std::make_unique<Machine>(folder));
    } catch (const std::exception& e) {
      // A platform call cannot answer for a machine that is not there; the
      // program ends with the reason rather than an abort.
      std::fprintf(stderr, "tolva-sim: cannot open the simulated machine: %s\n", e.what());
      std::_Exit(kUnusableMachineExitCode);
    }
    CurrentPointer().store(machines.back().get(), std::memory_order_release);
  }
  return *machines.back();
}

void Machine::AddLeaveHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(CurrentMutex());
  LeaveHooks().push_back(std::move(hook));
}

void Machine::LeaveCurrent() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> guard(CurrentMutex());
    if (Machines().empty()) return;
    hooks = LeaveHooks();
  }
  // Unlocked: a layer that stops may still read the machine it ran on.
  for (const auto& hook : hooks) hook();
}

Machine& Machine::UseFolder(const std::filesystem::path& folder) {
  auto machine = std::make_unique<Machine>(folder);
  bool switching;
  {
    std::lock_guard<std::mutex> guard(CurrentMutex());
    switching = !Machines().empty() && Machines().back()->folder().lexically_normal() !=
                                           machine->folder().lexically_normal();
  }
  if (switching) LeaveCurrent();
  Machine* current;
  {
    std::lock_guard<std::mutex> guard(CurrentMutex());
    Machines().push_back(std::move(machine));
    current = Machines().back().get();
    CurrentPointer().store(current, std::memory_order_release);
  }
  // Device events compare against what was seen of this machine from now on.
  DeviceEvents::Instance().PollMachine();
  return *current;
}

void Machine::Create(const std::filesystem::path& folder, const MachineSpec& spec) {
  std::filesystem::create_directories(folder);
  CheckNewMachineFolder(folder);
  json state = EmptyMachineState();
  BuildMachine(folder, spec, state);
  WriteNewMachine(folder, state);
  // What the product's installation leaves beside the engine.
  WriteLedFiles(folder / "drive_c", state);
  WriteEventCatalogue(folder / "drive_c");
}

void Machine::CreateEmpty(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  CheckNewMachineFolder(folder);
  WriteNewMachine(folder, EmptyMachineState());
}

Machine::Machine(std::filesystem::path folder)
    : folder_(std::filesystem::absolute(folder)),
      state_(folder_ / "machine.json", folder_ / "machine.lock"),
      registry_(folder_ / "registry.json", folder_ / "machine.lock") {
  try {
    std::filesystem::create_directories(folder_);
    CheckWritable(folder_);
    // Two processes may start on a fresh folder at once: one builds, the
    // other waits and then finds the machine.
    FileLock creating(folder_ / "create.lock");
    if (!std::filesystem::exists(folder_ / "machine.json")) Create(folder_, MachineSpec{});
  } catch (const std::system_error& e) {
    // Includes std::filesystem::filesystem_error.
    throw std::runtime_error("the simulated machine folder " + folder_.string() +
                             " cannot be used: " + e.what());
  }
}

std::shared_ptr<const std::vector<Device>> Machine::DeviceTree() {
  // A new version of the document is a new object, and the one kept here
  // stays alive, so the same pointer means the same version.
  std::shared_ptr<const json> state = State();
  std::lock_guard<std::mutex> guard(tree_mu_);
  if (state != tree_state_) {
    tree_ = std::make_shared<const std::vector<Device>>(DevicesOf(*state));
    tree_state_ = std::move(state);
  }
  return tree_;
}

std::vector<Device> Machine::Devices() {
  return *DeviceTree();
}

std::optional<Device> Machine::FindDevice(std::string_view instance_id) {
  std::shared_ptr<const std::vector<Device>> tree = DeviceTree();
  for (auto& d : *tree) {
    if (EqualsIgnoreCase(d.instance_id, instance_id)) return d;
  }
  return std::nullopt;
}

std::optional<Machine::InterfaceMatch> Machine::FindInterface(std::string_view symbolic_link) {
  std::shared_ptr<const std::vector<Device>> tree = DeviceTree();
  for (auto& d : *tree) {
    for (auto& i : d.interfaces) {
      if (EqualsIgnoreCase(i.symbolic_link, symbolic_link)) return InterfaceMatch{d, i};
    }
  }
  return std::nullopt;
}

std::optional<Device> Machine::FindDiskByNumber(uint32_t disk_number) {
  std::shared_ptr<const std::vector<Device>> tree = DeviceTree();
  for (auto& d : *tree) {
    if (d.present && d.disk_number == disk_number) return d;
  }
  return std::nullopt;
}

void Machine::Mutate(const std::function<void(std::vector<Device>&)>& change) {
  Update([&](json& state) {
    std::vector<Device> devices = DevicesOf(state);
    change(devices);
    state["devices"] = devices;
    return true;
  });
}

namespace {

Device& Find(std::vector<Device>& devices, std::string_view instance_id) {
  for (auto& d : devices) {
    if (EqualsIgnoreCase(d.instance_id, instance_id)) return d;
  }
  throw std::invalid_argument("no device " + std::string(instance_id));
}

}  // namespace

void Machine::AddDevice(const Device& device) {
  Mutate([&](std::vector<Device>& devices) {
    for (auto& d : devices) {
      if (EqualsIgnoreCase(d.instance_id, device.instance_id)) {
        throw std::invalid_argument("device exists: " + device.instance_id);
      }
    }
    if (!device.parent.empty()) Find(devices, device.parent);
    Device copy = device;
    copy.class_guid = CanonicalGuid(copy.class_guid);
    for (auto& i : copy.interfaces) i.class_guid = CanonicalGuid(i.class_guid);
    devices.push_back(copy);
  });
}

void Machine::RemoveDevice(std::string_view instance_id) {
  Mutate([&](std::vector<Device>& devices) {
    Find(devices, instance_id);
    std::erase_if(devices,
                  [&](const Device& d) { return EqualsIgnoreCase(d.instance_id, instance_id); });
  });
}

void Machine::AddInterface(std::string_view instance_id, const DeviceInterface& interface) {
  Mutate([&](std::vector<Device>& devices) {
    Device& d = Find(devices, instance_id);
    DeviceInterface copy = interface;
    copy.class_guid = CanonicalGuid(copy.class_guid);
    d.interfaces.push_back(copy);
  });
}

void Machine::SetInterfaceActive(std::string_view symbolic_link, bool active) {
  Mutate([&](std::vector<Device>& devices) {
    for (auto& d : devices) {
      for (auto& i : d.interfaces) {
        if (EqualsIgnoreCase(i.symbolic_link, symbolic_link)) {
          i.active = active;
          return;
        }
      }
    }
    throw std::invalid_argument("no interface " + std::string(symbolic_link));
  });
}

void Machine::SetProperty(std::string_view instance_id, std::string_view name, const json& value) {
  Mutate([&](std::vector<Device>& devices) {
    Find(devices, instance_id).properties[std::string(name)] = value;
  });
}

void Machine::SetPresent(std::string_view instance_id, bool present) {
  Mutate([&](std::vector<Device>& devices) { Find(devices, instance_id).present = present; });
}

void Machine::Bind(std::string_view instance_id, const DriverBinding& driver) {
  Mutate([&](std::vector<Device>& devices) {
    Device& d = Find(devices, instance_id);
    d.driver = driver;
    // The installed driver's INF names the device.
    if (!driver.description.empty()) d.properties["DeviceDesc"] = driver.description;
    if (d.kind != "nvme") return;
    bool inbox = driver.service == kInboxNvmeService;
    for (auto& child : devices) {
      if (child.kind == "disk" && EqualsIgnoreCase(child.parent, d.instance_id)) {
        child.present = inbox && d.present;
        for (auto& i : child.interfaces) i.active = child.present;
      }
    }
  });
}

void Machine::AddFault(const Fault& fault) {
  Update([&](json& state) {
    state["faults"].push_back(fault);
    return true;
  });
}

void Machine::ClearFaults() {
  Update([&](json& state) {
    state["faults"] = json::array();
    return true;
  });
}

bool Machine::HoldsFaults() {
  // Asked by every request of a driver and of a device handle. The answer
  // changes only with the document, so it is kept with the write count it was
  // read at: (count + 1) << 1 | answer, 0 while nothing is known.
  std::optional<uint64_t> before = StateWriteCount();
  if (before && (*before & 1) == 0) {
    uint64_t known = faults_known_.load(std::memory_order_acquire);
    if (known >> 1 == *before + 1) return known & 1;
  }
  auto state = State();
  auto it = state->find("faults");
  bool holds = it != state->end() && !it->empty();
  // Kept only when no write began or ended while the document was read.
  std::optional<uint64_t> after = StateWriteCount();
  if (before && after && *before == *after && (*before & 1) == 0)
    faults_known_.store((*before + 1) << 1 | uint64_t{holds}, std::memory_order_release);
  return holds;
}

std::optional<Fault> Machine::TakeFault(std::string_view api,
                                        const std::vector<std::string>& targets,
                                        std::optional<uint32_t> control_code) {
  auto state = State();
  auto it = state->find("faults");
  if (it == state->end() || it->empty()) return std::nullopt;
  bool any = false;
  for (const auto& f : *it) any = any || FaultMatches(f.get<Fault>(), api, targets, control_code);
  if (!any) return std::nullopt;
  std::optional<Fault> taken;
  Update([&](json& doc) {
    for (auto& f : doc["faults"]) {
      Fault fault = f.get<Fault>();
      if (!FaultMatches(fault, api, targets, control_code)) continue;
      if (fault.skip > 0) {
        fault.skip -= 1;
        f = fault;
        return true;
      }
      taken = fault;
      if (fault.count < 0) return false;
      fault.count -= 1;
      f = fault;
      return true;
    }
    return false;
  });
  return taken;
}

}  // namespace sim
