// Device properties as SetupAPI hands them out: a DEVPROPTYPE and the value's
// bytes, from the device tree's stored properties and from what the tree
// knows of each device (instance id, class, parent, presence, driver, NUMA
// node, PDO name).

#ifndef TOLVA_SIM_WIN32_DEVICE_PROPERTIES_H_
#define TOLVA_SIM_WIN32_DEVICE_PROPERTIES_H_

#include <optional>
#include <vector>

#include <devpropdef.h>
#include <setupapi.h>
#include <windows.h>

#include "sim/machine/device_tree.h"

namespace sim::win32 {

struct PropertyData {
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  std::vector<uint8_t> bytes;
};

// `devices` is the tree the device belongs to (for its children).
std::optional<PropertyData> DeviceProperty(const Device& device, const std::vector<Device>& devices,
                                           const DEVPROPKEY& key);
std::optional<PropertyData> DeviceProperty(const Device& device, const std::vector<Device>& devices,
                                           std::string_view name);

GUID GuidFromText(std::string_view text);  // zero GUID for bad text
std::string GuidText(const GUID& guid);    // "{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}"

// Stable per-process device instance handles (DEVINST) for instance ids.
DEVINST DevInstOf(const std::string& instance_id);
std::optional<std::string> InstanceOfDevInst(DEVINST devinst);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_DEVICE_PROPERTIES_H_
