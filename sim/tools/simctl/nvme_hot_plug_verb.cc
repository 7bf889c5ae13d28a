// simctl nvme pull / plug: an SSD taken out of its slot without warning and
// put back, or replaced by new hardware (a new serial number and NQN, an
// empty store, and Windows' own NVMe driver, as for any drive not yet taken
// over). While the RAID engine runs, its process holds the SSDs'
// adapters, so the change is made there through the machine's control
// socket; without a running process only the machine's record changes.

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sim/machine/machine_builder.h"
#include "sim/tools/simctl/control_client.h"
#include "sim/tools/simctl/verb.h"
#include "sim/vnvme/machine_control.h"

namespace sim::simctl {
namespace {

namespace control = vnvme::control;

// The SSD's device, or null with the reason written to `err`.
std::optional<Device> SsdDevice(Machine& m, const std::string& verb, const Args& args,
                                std::ostream& err) {
  const auto& p = args.positional();
  if (p.size() != 1) {
    err << "simctl nvme " << verb << ": wants NAME\n";
    return std::nullopt;
  }
  auto ssd = FindSsd(m, p[0]);
  std::optional<Device> device;
  if (ssd) device = m.FindDevice(ssd->value("device", ""));
  if (!device) err << "simctl nvme " << verb << ": the machine has no SSD '" << p[0] << "'\n";
  return device;
}

// Asks the running process; false when none answers.
bool AskEngine(Machine& m, uint32_t op, const std::string& instance_id, uint32_t* error) {
  std::vector<uint8_t> name(instance_id.begin(), instance_id.end());
  return CallControl(m, op, 0, 0, name.size(), &name, error);
}

std::string Reason(uint32_t error) {
  switch (error) {
    case 2:  // ERROR_FILE_NOT_FOUND
      return "no such SSD";
    case 183:  // ERROR_ALREADY_EXISTS
      return "it is in its slot";
    case 1167:  // ERROR_DEVICE_NOT_CONNECTED
      return "it is not running in the engine (pulled already?)";
    default:
      return "Windows error " + std::to_string(error);
  }
}

// The entry of the SSD as new hardware: the next serial number of its slot
// that no SSD of the machine has, the NQN built from it as the machine's SSDs
// have theirs, and a new empty backing file of the same size.
bool MakeNewHardware(Machine& m, const std::string& instance_id, std::string* serial,
                     std::ostream& err) {
  bool ok = false;
  m.Update([&](nlohmann::json& state) {
    std::set<std::string> taken;
    for (const auto& s : state["nvme"]) taken.insert(s.value("serial", ""));
    for (auto& s : state["nvme"]) {
      if (!EqualsIgnoreCase(s.value("device", ""), instance_id)) continue;
      const std::string old = s.value("serial", "");
      const std::string old_nqn = s.value("nqn", "");
      char text[32];
      for (long generation = 1; generation < 1000000; ++generation) {
        std::snprintf(text, sizeof(text), "SIM%05d%012ld", s.value("index", 0), generation);
        if (!taken.count(text)) break;
      }
      *serial = text;
      std::string nqn = old_nqn;
      if (size_t at = nqn.rfind(old);
          !old.empty() && at != std::string::npos && at + old.size() == nqn.size())
        nqn.replace(at, old.size(), *serial);
      else
        nqn = "nqn.2014.08.org.nvmexpress:7e577e57" + *serial;
      std::string backing =
          "nvme/nvme" + std::to_string(s.value("index", 0)) + "-" + *serial + ".img";
      std::error_code ec;
      std::ofstream(m.HostPath(backing), std::ios::binary | std::ios::trunc);
      std::filesystem::resize_file(m.HostPath(backing), s.value("capacity_bytes", uint64_t{0}), ec);
      if (ec) {
        err << "simctl nvme plug: " << backing << ": " << ec.message() << "\n";
        return false;
      }
      s["serial"] = *serial;
      s["nqn"] = nqn;
      s["backing"] = backing;
      ok = true;
      return true;
    }
    return false;
  });
  // Hardware Windows has not seen is Windows' own until the engine takes it
  // over.
  if (ok)
    m.Bind(instance_id,
           {kInboxNvmeDescription, "stornvme.inf", kInboxNvmeService, "10.0.26100.1", "Microsoft"});
  return ok;
}

int Pull(const Args& args, std::ostream& out, std::ostream& err) {
  Machine& m = OpenMachine();
  auto device = SsdDevice(m, "pull", args, err);
  if (!device) return args.positional().size() == 1 ? 1 : 2;
  if (!device->present) {
    err << "simctl nvme pull: " << args.positional()[0] << " is not in its slot\n";
    return 1;
  }
  uint32_t error = 0;
  if (!AskEngine(m, control::kPull, device->instance_id, &error)) {
    m.SetPresent(device->instance_id, false);
  } else if (error) {
    err << "simctl nvme pull: " << args.positional()[0] << ": " << Reason(error) << "\n";
    return 1;
  }
  out << args.positional()[0] << ": pulled\n";
  return 0;
}

int Plug(const Args& args, std::ostream& out, std::ostream& err) {
  Machine& m = OpenMachine();
  auto device = SsdDevice(m, "plug", args, err);
  if (!device) return args.positional().size() == 1 ? 1 : 2;
  if (device->present) {
    err << "simctl nvme plug: " << args.positional()[0] << " is in its slot\n";
    return 1;
  }
  std::string serial;
  if (args.Flag("new") && !MakeNewHardware(m, device->instance_id, &serial, err)) return 1;
  uint32_t error = 0;
  if (!AskEngine(m, control::kPlug, device->instance_id, &error)) {
    m.SetPresent(device->instance_id, true);
  } else if (error) {
    err << "simctl nvme plug: " << args.positional()[0] << ": " << Reason(error) << "\n";
    return 1;
  }
  out << args.positional()[0] << ": plugged";
  if (!serial.empty()) out << " as new hardware, serial " << serial;
  out << "\n";
  return 0;
}

const Registration kPull(
    {"nvme pull",
     "Take an SSD out of its slot without warning (NAME: nvmeN, serial or NQN)",
     "simctl nvme pull NAME",
     {},
     Pull});
const Registration kPlug(
    {"nvme plug",
     "Put a pulled SSD back; with --new as new hardware (new serial and NQN, empty store)",
     "simctl nvme plug [--new] NAME",
     {{"new", "", "new hardware in the slot: a new serial number, NQN and empty store"}},
     Plug});

}  // namespace
}  // namespace sim::simctl
