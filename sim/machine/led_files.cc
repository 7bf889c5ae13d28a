/*
 * Lays out the LED configuration folder of the simulated server: a vendor list, the vendor's
 * defaults and a model file. The model file alone depends on the machine state, from which the PCI
 * ports with a slot are taken, ordered by slot and packed into addresses. Each call rewrites all
 * three.
 */
#include "sim/machine/led_files.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/device_tree.h"

namespace sim {
namespace {

// The maker and model the default WMI data names (sim/win32/wmi.cc).
constexpr char kVendorFolder[] = "tolva_sim";
constexpr char kMaker[] = "Tolva Sim";
constexpr char kModel[] = "Simulated Server";

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The ports with a physical slot, in slot order, as led_bdf values.
std::vector<std::string> SlotPorts(const nlohmann::json& state) {
  // The map sorts by slot number; when two ports claim one slot, the later device in the state
  // wins.
  std::map<int, uint64_t> by_slot;
  for (const Device& d :
       state.value("devices", nlohmann::json::array()).get<std::vector<Device>>()) {
    if (d.kind != "pci_port" || !d.pci || d.pci->slot < 0) continue;
    const PciFunction& f = *d.pci;
    // Eight bits each for function, device and bus, with the domain above them: domain 0, bus 3,
    // device 2, function 1 gives 0x30201, as Hex pads no zeros.
    by_slot[f.slot] = (uint64_t{f.domain} << 24) | (f.bus << 16) | (f.device << 8) | f.function;
  }
  std::vector<std::string> values;
  for (const auto& [slot, address] : by_slot) values.push_back(Hex(address));
  return values;
}

void Write(const std::filesystem::path& path, const std::string& text) {
  // An output stream creates the file but not its folders, so these come first.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

void WriteLedFiles(const std::filesystem::path& drive_c, const nlohmann::json& state) {
  const auto dir = drive_c / "Program Files" / "Quorvex" / "led_conf";
  Write(dir / "vendor.yaml",
        std::string("vendors:\n  ") + kVendorFolder + ":\n    - \"" + kMaker + "\"\n");
  Write(dir / kVendorFolder / "default.yaml", std::string("vendor: \"") + kMaker +
                                                  "\"\n"
                                                  "init_all_led: true\n"
                                                  "special_pattern:\n"
                                                  "  locate:\n"
                                                  "    - pwr: [\"on\", 250]\n"
                                                  "    - pwr: [\"off\", 250]\n");
  // Without ports the key gets an explicit empty list, because a bare key would read as null in
  // YAML.
  std::string slots;
  for (const std::string& port : SlotPorts(state)) slots += "  - " + port + "\n";
  Write(dir / kVendorFolder / (std::string(kModel) + ".yaml"),
        std::string("vendor: \"") + kMaker + "\"\nproduct: \"" + kModel +
            "\"\n"
            "enabled_cmd: null\n"
            "init_all_led: true\n"
            "slot_id_offset: 0\n"
            "use_conf_addr: false\n"
            "use_conf_pattern: false\n"
            "led_bdf:" +
            (slots.empty() ? " []\n" : "\n" + slots) + "reset_pattern_before_set: \"\"\n");
}

}  // namespace sim
