// simctl show: the machine's NUMA nodes, devices and their drivers, NVMe SSDs,
// GPUs and services.

#include <iomanip>

#include "sim/machine/machine.h"
#include "sim/tools/simctl/verb.h"
#include "sim/win32/service_database.h"

namespace sim::simctl {
namespace {

// The same table as in service_verb.cc. Both are in unnamed namespaces, so the names do not clash,
// but a changed wording has to be made in both for the verbs to agree.
const char* StateName(uint32_t state) {
  static const char* kNames[] = {"?",       "stopped",          "start pending", "stop pending",
                                 "running", "continue pending", "pause pending", "paused"};
  return state < 8 ? kNames[state] : "?";
}

// get<std::string>() throws on any other type, so null, as passed for a device without DeviceDesc,
// becomes an empty text.
std::string Text(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : "";
}

// The SSD's lock state as its Opal state in machine.json has it.
std::string OpalState(const nlohmann::json& ssd) {
  // The type is tested first because value() throws on anything but an object.
  if (!ssd.contains("opal") || !ssd["opal"].is_object()) return "no Opal";
  const nlohmann::json& opal = ssd["opal"];
  std::string text = opal.value("read_locked", false) || opal.value("write_locked", false)
                         ? "Opal locked"
                         : "Opal unlocked";
  // A limit of 0 means no limit. With a limit of 5, Admin1 counts as locked out from the fifth
  // wrong try on; 4 tries add nothing to the text.
  const uint32_t limit = opal.value("try_limit", 0u), tries = opal.value("tries", 0u);
  if (limit != 0 && tries >= limit) text += ", Admin1 locked out";
  return text;
}

void ShowDevices(Machine& m, std::ostream& out) {
  std::vector<Device> devices = m.Devices();
  out << "Devices:\n";
  // Depth-first from the roots, so the tree shows as indentation.
  std::function<void(const std::string&, int)> walk = [&](const std::string& parent, int depth) {
    for (const Device& d : devices) {
      if (!EqualsIgnoreCase(d.parent, parent)) continue;
      // Each level indents by two more: a root starts at column 2, its child at 4, and a device's
      // details two columns right of its own id.
      out << std::string(2 + 2 * depth, ' ') << d.instance_id;
      if (!d.present) out << "  [absent]";
      out << "\n"
          << std::string(4 + 2 * depth, ' ')
          << Text(d.properties.value("DeviceDesc", nlohmann::json()));
      if (d.pci)
        out << "  pci " << d.pci->Text()
            << (d.pci->slot > 0 ? "  slot " + std::to_string(d.pci->slot) : "");
      if (d.numa_node >= 0) out << "  node " << d.numa_node;
      if (d.disk_number) out << "  PhysicalDrive" << *d.disk_number;
      out << "\n";
      if (!d.driver.service.empty()) {
        out << std::string(4 + 2 * depth, ' ') << "driver: " << d.driver.service << " ("
            << d.driver.description << ", " << d.driver.inf << ")\n";
      }
      for (const DeviceInterface& i : d.interfaces) {
        out << std::string(4 + 2 * depth, ' ') << "interface: " << i.symbolic_link
            << (i.active ? "" : "  [inactive]") << "\n";
      }
      // Recursing before the loop goes on places the children directly under their parent. Each
      // call scans the whole list, so siblings keep the order of Devices().
      walk(d.instance_id, depth + 1);
    }
  };
  // Roots are the devices with an empty parent. A device whose parent is not in the list is never
  // reached and so not shown.
  walk("", 0);
}

int Show(const Args& args, std::ostream& out, std::ostream& err) {
  Machine& m = OpenMachine();
  auto state = m.State();
  // Returns before any heading is written, so the output is pure JSON that another program can
  // parse.
  if (args.Flag("json")) {
    out << state->dump(2) << "\n";
    return 0;
  }
  out << "Machine: " << m.folder().string() << "\n";
  out << "NUMA nodes: " << state->value("numa_nodes", nlohmann::json::array()).size() << "\n";
  ShowDevices(m, out);
  out << "NVMe SSDs:\n";
  for (const auto& s : state->value("nvme", nlohmann::json::array())) {
    // Shifting by 20 turns bytes into MiB, rounded down: 1073741824 gives 1024.
    out << "  nvme" << s.value("index", 0) << "  slot " << s.value("slot", -1) << "  "
        << (s.value("capacity_bytes", uint64_t{0}) >> 20) << " MiB  " << s.value("model", "")
        << "  " << s.value("nqn", "") << "  " << OpalState(s) << "\n";
  }
  out << "GPUs:\n";
  for (const auto& g : state->value("gpus", nlohmann::json::array())) {
    out << "  gpu" << g.value("index", 0) << "  " << g.value("name", "") << "  "
        << g.value("uuid", "") << "  pci " << g.value("pci", "") << "  SMs "
        << g.value("sm_count", 0) << "  compute " << g.value("compute_capability", "")
        << "  driver " << g.value("driver_version", 0) << "\n";
  }
  out << "Services:\n";
  // Opened on this machine's folder, so the services listed belong to the machine shown above
  // them.
  for (const win32::ServiceRecord& s : win32::ServiceDatabase(m.folder()).List()) {
    out << "  " << std::left << std::setw(20) << s.name << StateName(s.current_state);
    if (s.pid) out << "  pid " << s.pid;
    out << "\n";
  }
  // The heading appears only if there are faults; each is dumped as compact JSON on a line of its
  // own.
  const auto faults = state->value("faults", nlohmann::json::array());
  if (!faults.empty()) out << "Faults:\n";
  for (const auto& f : faults) out << "  " << f.dump() << "\n";
  return 0;
}

const Registration kShow({
    "show",
    "Show the machine: devices with their drivers and interfaces, NVMe SSDs, GPUs, services",
    "simctl show [--json]",
    {{"json", "", "print machine.json as it is"}},
    Show,
});

}  // namespace
}  // namespace sim::simctl
