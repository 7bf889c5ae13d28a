/*
 * Converts the device tree to and from JSON and provides the id and GUID helpers that other layers
 * share. The nlohmann library finds the to_json and from_json overloads by argument type, so
 * converting a Device also converts its nested driver, PCI function and interfaces. Reading fills
 * in defaults for most absent keys and brings GUIDs to one canonical form, so later code can
 * compare them as plain text.
 */
#include "sim/machine/device_tree.h"

#include <cctype>
#include <cstdio>

namespace sim {

// Fields are zero-padded hex: bus 26, device 3, function 0 in domain 0 gives "0000:1a:03.0".
std::string PciFunction::Text() const {
  char text[32];
  std::snprintf(text, sizeof text, "%.4x:%.2x:%.2x.%.1x", domain, bus, device, function);
  return text;
}

void to_json(nlohmann::json& j, const DeviceInterface& v) {
  j = {{"class_guid", v.class_guid}, {"symbolic_link", v.symbolic_link}, {"active", v.active}};
}

void from_json(const nlohmann::json& j, DeviceInterface& v) {
  // A missing key throws, while text that is not a GUID becomes an empty string.
  v.class_guid = CanonicalGuid(j.at("class_guid").get<std::string>());
  v.symbolic_link = j.at("symbolic_link").get<std::string>();
  v.active = j.value("active", true);
}

void to_json(nlohmann::json& j, const DriverBinding& v) {
  j = {{"description", v.description},
       {"inf", v.inf},
       {"service", v.service},
       {"version", v.version},
       {"provider", v.provider}};
}

void from_json(const nlohmann::json& j, DriverBinding& v) {
  v.description = j.value("description", "");
  v.inf = j.value("inf", "");
  v.service = j.value("service", "");
  v.version = j.value("version", "");
  v.provider = j.value("provider", "");
}

void to_json(nlohmann::json& j, const PciFunction& v) {
  j = {{"address", v.Text()}, {"config_file", v.config_file}, {"slot", v.slot}};
}

void from_json(const nlohmann::json& j, PciFunction& v) {
  unsigned domain = 0, bus = 0, dev = 0, fn = 0;
  std::string text = j.at("address").get<std::string>();
  // All four numbers are read as hex and padding is optional, so "0:1a:3.0" gives bus 26. Fewer
  // than four numbers throw.
  if (std::sscanf(text.c_str(), "%x:%x:%x.%x", &domain, &bus, &dev, &fn) != 4) {
    throw std::invalid_argument("bad PCI address " + text);
  }
  v.domain = domain;
  v.bus = bus;
  v.device = dev;
  v.function = fn;
  v.config_file = j.value("config_file", "");
  v.slot = j.value("slot", -1);
}

void to_json(nlohmann::json& j, const Device& v) {
  j = {{"instance_id", v.instance_id}, {"class_guid", v.class_guid},
       {"parent", v.parent},           {"kind", v.kind},
       {"present", v.present},         {"numa_node", v.numa_node},
       {"driver", v.driver},           {"properties", v.properties},
       {"interfaces", v.interfaces}};
  // Written only when set; from_json tells "none" from a value by whether the key exists.
  if (v.disk_number) j["disk_number"] = *v.disk_number;
  if (v.pci) j["pci"] = *v.pci;
}

void from_json(const nlohmann::json& j, Device& v) {
  v.instance_id = j.at("instance_id").get<std::string>();
  v.class_guid = CanonicalGuid(j.value("class_guid", ""));
  v.parent = j.value("parent", "");
  v.kind = j.value("kind", "");
  v.present = j.value("present", true);
  v.numa_node = j.value("numa_node", -1);
  // Reset first because `v` may be a reused object whose old number would otherwise survive an
  // absent key.
  v.disk_number.reset();
  if (j.contains("disk_number")) v.disk_number = j.at("disk_number").get<uint32_t>();
  v.pci.reset();
  if (j.contains("pci")) v.pci = j.at("pci").get<PciFunction>();
  v.driver = j.value("driver", DriverBinding{});
  v.properties = j.value("properties", nlohmann::json::object());
  v.interfaces = j.value("interfaces", std::vector<DeviceInterface>{});
}

std::string PdoName(const Device& device) {
  // Start value, multiplier and upper-casing together determine the name, so changing one renames
  // every device. The product wraps at 32 bits. An empty id skips the loop and gives
  // "\Device\811C9DC5".
  uint32_t hash = 2166136261u;
  for (char c : device.instance_id) {
    hash ^= static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c)));
    hash *= 16777619u;
  }
  char text[32];
  std::snprintf(text, sizeof text, "\\Device\\%08X", hash);
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths keep the index into `b` within range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because toupper is undefined for negative char values.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string CanonicalGuid(std::string_view text) {
  std::string_view s = text;
  // Braces are optional on input: 38 characters with them, 36 without. Other lengths are rejected.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return "";
  std::string out = "{";
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must stand at exactly these four positions and hex digits everywhere else. The result
    // is thus empty or exactly 38 characters, a layout MakeCustomEvent depends on.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return "";
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  out.push_back('}');
  return out;
}

}  // namespace sim
