/*
 * Answers a property query in two stages: what the device record itself implies is tried first,
 * and the device's stored JSON values are the fallback. Both stages end in the same small
 * encoders, which pair a DEVPROPTYPE with raw bytes. A query by DEVPROPKEY is turned into a name
 * first, so the name overload does all the work. Separately, a mutex-guarded pair of maps hands
 * out DEVINST numbers for instance ids and translates them back for the life of the process.
 */
#include "sim/win32/device_properties.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/machine/property_keys.h"
#include "sim/win32/text.h"

namespace sim::win32 {
namespace {

using nlohmann::json;

// The byte count is the character count times sizeof(WCHAR). No terminator is added here, so
// callers must append theirs before the call.
std::vector<uint8_t> WideBytes(const std::wstring& text) {
  std::vector<uint8_t> out(text.size() * sizeof(WCHAR));
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

// The terminating null is part of the value, so the byte count includes it; "AB" yields three
// WCHARs.
PropertyData String(const std::string& utf8) {
  std::wstring wide = Widen(utf8);
  wide.push_back(L'\0');
  return {DEVPROP_TYPE_STRING, WideBytes(wide)};
}

// Builds a double-null-terminated list: {"A", "BC"} becomes A, 0, B, C, 0, 0. An empty list still
// yields the one closing null.
PropertyData StringList(const std::vector<std::string>& items) {
  std::wstring wide;
  for (const auto& s : items) {
    wide += Widen(s);
    wide.push_back(L'\0');
  }
  wide.push_back(L'\0');
  return {DEVPROP_TYPE_STRING_LIST, WideBytes(wide)};
}

// `type` only labels the value; the payload is four bytes whichever type is given.
PropertyData Uint32(uint32_t v, DEVPROPTYPE type = DEVPROP_TYPE_UINT32) {
  PropertyData p{type, std::vector<uint8_t>(4)};
  std::memcpy(p.bytes.data(), &v, 4);
  return p;
}

PropertyData Boolean(bool v) {
  return {DEVPROP_TYPE_BOOLEAN, {static_cast<uint8_t>(v ? DEVPROP_TRUE : DEVPROP_FALSE)}};
}

// Text that GuidFromText cannot read produces a zero GUID value here, not a missing property.
PropertyData Guid(const std::string& text) {
  GUID g = GuidFromText(text);
  PropertyData p{DEVPROP_TYPE_GUID, std::vector<uint8_t>(sizeof(GUID))};
  std::memcpy(p.bytes.data(), &g, sizeof g);
  return p;
}

// The JSON kind picks the encoding, and `number_type` matters for integers alone. Array items must
// be strings, because the conversion throws on anything else.
std::optional<PropertyData> FromJson(const json& v, uint32_t number_type) {
  if (v.is_string()) return String(v.get<std::string>());
  if (v.is_boolean()) return Boolean(v.get<bool>());
  if (v.is_array()) return StringList(v.get<std::vector<std::string>>());
  if (v.is_number_integer()) {
    if (number_type == DEVPROP_TYPE_UINT64 || number_type == DEVPROP_TYPE_INT64) {
      PropertyData p{number_type, std::vector<uint8_t>(8)};
      uint64_t x = v.get<uint64_t>();
      std::memcpy(p.bytes.data(), &x, 8);
      return p;
    }
    // Reading as signed first lets negative numbers through: -1 is stored as 0xFFFFFFFF.
    return Uint32(static_cast<uint32_t>(v.get<int64_t>()), number_type);
  }
  // An object spells out its own type and bytes, for values the plain JSON kinds cannot express.
  // "0A1B" gives the bytes 0x0A and 0x1B; an unpaired last digit is dropped.
  if (v.is_object() && v.contains("type")) {
    PropertyData p;
    p.type = v.at("type").get<uint32_t>();
    std::string hex = v.value("hex", "");
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      p.bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return p;
  }
  return std::nullopt;
}

std::string ClassName(const std::string& class_guid) {
  static const std::pair<const char*, const char*> kClasses[] = {
      {"{4D36E97B-E325-11CE-BFC1-08002BE10318}", "SCSIAdapter"},
      {"{4D36E967-E325-11CE-BFC1-08002BE10318}", "DiskDrive"},
      {"{4D36E97D-E325-11CE-BFC1-08002BE10318}", "System"},
      {"{4D36E968-E325-11CE-BFC1-08002BE10318}", "Display"},
      {"{71A27CDD-812A-11D0-BEC7-08002BE2092F}", "Volume"},
  };
  // The comparison is exact, so the GUID must be braced and upper case like the table. An unlisted
  // class gives "", which Derived reports as no value.
  for (const auto& [guid, name] : kClasses) {
    if (class_guid == guid) return name;
  }
  return "";
}

// Properties the tree knows without storing them.
std::optional<PropertyData> Derived(const Device& d, const std::vector<Device>& devices,
                                    std::string_view name) {
  auto is = [&](const char* n) { return EqualsIgnoreCase(name, n); };
  if (is("InstanceId")) return String(d.instance_id);
  if (is("ClassGuid") && !d.class_guid.empty()) return Guid(d.class_guid);
  if (is("Class")) {
    std::string c = ClassName(d.class_guid);
    if (!c.empty()) return String(c);
    // None here only ends the derived stage; DeviceProperty still looks for a stored "Class".
    return std::nullopt;
  }
  if (is("Parent") && !d.parent.empty()) return String(d.parent);
  if (is("Children")) {
    std::vector<std::string> children;
    for (const auto& c : devices) {
      // Children are not stored anywhere; they are found by scanning the whole tree for devices
      // that name this one as parent.
      if (EqualsIgnoreCase(c.parent, d.instance_id)) children.push_back(c.instance_id);
    }
    if (children.empty()) return std::nullopt;
    return StringList(children);
  }
  if (is("IsPresent")) return Boolean(d.present);
  // The part before the first backslash, so "PCI\X\1" gives "PCI". Without a backslash, find
  // returns npos and the whole id is used.
  if (is("EnumeratorName")) return String(d.instance_id.substr(0, d.instance_id.find('\\')));
  if (is("PDOName") && d.present) return String(PdoName(d));
  if (is("NumaNode") && d.numa_node >= 0) return Uint32(static_cast<uint32_t>(d.numa_node));
  if (!d.driver.service.empty() || !d.driver.description.empty()) {
    if (is("Service") && !d.driver.service.empty()) return String(d.driver.service);
    if (is("DriverDesc") && !d.driver.description.empty()) return String(d.driver.description);
    if (is("DriverInfPath") && !d.driver.inf.empty()) return String(d.driver.inf);
    if (is("DriverVersion") && !d.driver.version.empty()) return String(d.driver.version);
    if (is("DriverProvider") && !d.driver.provider.empty()) return String(d.driver.provider);
  }
  if (is("Name")) {
    // FriendlyName is preferred and DeviceDesc is the substitute when it is missing or not a
    // string.
    for (const char* k : {"FriendlyName", "DeviceDesc"}) {
      auto it = d.properties.find(k);
      if (it != d.properties.end() && it->is_string()) return String(it->get<std::string>());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PropertyData> DeviceProperty(const Device& device, const std::vector<Device>& devices,
                                           std::string_view name) {
  // Derived values win, so a stored property of the same name cannot contradict the device record.
  if (auto derived = Derived(device, devices, name)) return derived;
  // `info` is null for a name without a known key; its integers are then encoded as 32-bit.
  const PropertyKeyInfo* info = FindPropertyKey(name);
  for (auto it = device.properties.begin(); it != device.properties.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), name))
      return FromJson(it.value(), info ? info->number_type : DEVPROP_TYPE_UINT32);
  }
  return std::nullopt;
}

std::optional<PropertyData> DeviceProperty(const Device& device, const std::vector<Device>& devices,
                                           const DEVPROPKEY& key) {
  return DeviceProperty(device, devices, PropertyName(GuidText(key.fmtid), key.pid));
}

GUID GuidFromText(std::string_view text) {
  GUID g{};
  std::string c = CanonicalGuid(text);
  if (c.empty()) return g;
  unsigned d4[8];
  unsigned d1, d2, d3;
  // %x writes an unsigned int, so each field is read into one and narrowed afterwards to the width
  // the GUID member has.
  std::sscanf(c.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &d4[0], &d4[1],
              &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]);
  g.Data1 = d1;
  g.Data2 = static_cast<uint16_t>(d2);
  g.Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d4[i]);
  return g;
}

std::string GuidText(const GUID& g) {
  char text[64];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

namespace {

// Both maps change together under `mu`, and entries are not removed, which keeps a number valid
// once given out.
struct DevInsts {
  std::mutex mu;
  std::map<std::string, DEVINST> by_id;  // upper-case id
  std::map<DEVINST, std::string> by_number;
};

DevInsts& TheDevInsts() {
  // Allocated once and not freed, so it stays usable while other static objects are being
  // destroyed.
  static auto* d = new DevInsts();
  return *d;
}

}  // namespace

// Ids differing only in case share one number, while `by_number` keeps the spelling seen first.
// After "pci\a" gets 1, "PCI\A" also gets 1 and InstanceOfDevInst(1) returns "pci\a".
DEVINST DevInstOf(const std::string& instance_id) {
  std::string key = instance_id;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  DevInsts& d = TheDevInsts();
  std::lock_guard<std::mutex> guard(d.mu);
  auto it = d.by_id.find(key);
  if (it != d.by_id.end()) return it->second;
  // Numbering starts at 1, so 0 is not handed out. Using the map size is unique only because
  // nothing is erased.
  DEVINST n = static_cast<DEVINST>(d.by_id.size() + 1);
  d.by_id[key] = n;
  d.by_number[n] = instance_id;
  return n;
}

std::optional<std::string> InstanceOfDevInst(DEVINST devinst) {
  DevInsts& d = TheDevInsts();
  std::lock_guard<std::mutex> guard(d.mu);
  auto it = d.by_number.find(devinst);
  if (it == d.by_number.end()) return std::nullopt;
  return it->second;
}

}  // namespace sim::win32
