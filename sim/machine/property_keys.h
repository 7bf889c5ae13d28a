// Device property keys that the device tree stores by short name, with the
// type a value of that key has when the JSON value alone does not tell.

#ifndef TOLVA_SIM_MACHINE_PROPERTY_KEYS_H_
#define TOLVA_SIM_MACHINE_PROPERTY_KEYS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct PropertyKeyInfo {
  const char* name;      // "DeviceDesc"
  const char* fmtid;     // "{A45C254E-DF1C-4EFD-8020-67D146A850E0}"
  uint32_t pid;          // 2
  uint32_t number_type;  // DEVPROPTYPE of a numeric value (UINT32 7 unless said)
};

// The key with that short name, or with that fmtid and pid.
const PropertyKeyInfo* FindPropertyKey(std::string_view name);
const PropertyKeyInfo* FindPropertyKey(std::string_view fmtid, uint32_t pid);

// The name a property is stored under: its short name, else "{fmtid} pid".
std::string PropertyName(std::string_view fmtid, uint32_t pid);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_PROPERTY_KEYS_H_
