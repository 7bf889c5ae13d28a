// The device tree of a simulated machine: what Plug and Play knows about each
// device (instance id, setup class, parent, properties, interfaces and the
// driver bound to it), as stored in the "devices" array of machine.json.
//
// GUIDs are kept as text in the registry form, upper case with braces
// ("{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}"). Properties are keyed by their
// short name ("DeviceDesc", "HardwareIds", see property_keys.h) or, for keys
// without a name, by "{fmtid} pid". A property value is a JSON string
// (DEVPROP_TYPE_STRING), an array of strings (string list), a boolean, an
// unsigned number (DEVPROP_TYPE_UINT32 unless the key says otherwise) or an
// object {"type": <DEVPROPTYPE>, "hex": "<bytes>"} for anything else.

#ifndef TOLVA_SIM_MACHINE_DEVICE_TREE_H_
#define TOLVA_SIM_MACHINE_DEVICE_TREE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct DeviceInterface {
  std::string class_guid;     // interface class
  std::string symbolic_link;  // "\\?\pci#ven_...#{2accfe60-c130-11d2-b082-00a0c91efb8b}"
  bool active = true;
};

// The driver installed on a device; an empty `service` means no driver.
struct DriverBinding {
  std::string description;  // DEVPKEY_Device_DriverDesc
  std::string inf;          // DEVPKEY_Device_DriverInfPath ("stornvme.inf", "oem3.inf")
  std::string service;      // the driver's service name
  std::string version;      // DEVPKEY_Device_DriverVersion
  std::string provider;     // DEVPKEY_Device_DriverProvider
};

// PCI function of a device. Its 4 KiB configuration space lives in a file of
// the machine folder (`config_file`, relative to the folder).
struct PciFunction {
  uint32_t domain = 0;
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
  std::string config_file;
  int slot = -1;  // physical slot number of a port that has a slot, else -1

  std::string Text() const;  // "0000:03:00.0"
};

struct Device {
  std::string instance_id;  // "PCI\VEN_7E57&DEV_0001&...\4&1f2e3d4c&0&0008"
  std::string class_guid;   // device setup class
  std::string parent;       // instance id of the parent; empty for the root
  std::string kind;  // "root_complex", "pci_port", "nvme", "disk", "gpu", "virtual_nvme", ...
  bool present = true;
  int numa_node = -1;
  std::optional<uint32_t> disk_number;  // disks: N of \\.\PhysicalDriveN
  std::optional<PciFunction> pci;
  DriverBinding driver;
  nlohmann::json properties = nlohmann::json::object();
  std::vector<DeviceInterface> interfaces;
};

void to_json(nlohmann::json& j, const DeviceInterface& v);
void from_json(const nlohmann::json& j, DeviceInterface& v);
void to_json(nlohmann::json& j, const DriverBinding& v);
void from_json(const nlohmann::json& j, DriverBinding& v);
void to_json(nlohmann::json& j, const PciFunction& v);
void from_json(const nlohmann::json& j, PciFunction& v);
void to_json(nlohmann::json& j, const Device& v);
void from_json(const nlohmann::json& j, Device& v);

// The name of the device's physical device object ("\Device\0000A1B2"),
// derived from its instance id so that every process and layer agrees.
std::string PdoName(const Device& device);

// ASCII case-insensitive comparison, the way Plug and Play compares ids.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Canonical text of a GUID: braces, upper case. Returns empty text when `text`
// is not a GUID.
std::string CanonicalGuid(std::string_view text);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_DEVICE_TREE_H_
