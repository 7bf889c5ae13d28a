/*
 * Translates between the short names of device properties and their fmtid and pid pairs by
 * scanning one constant table. Lookup by name ignores case; lookup by pair first brings the fmtid
 * to its canonical spelling. Naming a property builds on the pair lookup and falls back to
 * spelling out the pair.
 */
#include "sim/machine/property_keys.h"

#include "sim/machine/device_tree.h"

namespace sim {
namespace {

// These are compared as exact text with what CanonicalGuid returns, so they must be written in
// that same form.
constexpr const char* kDevice = "{A45C254E-DF1C-4EFD-8020-67D146A850E0}";
constexpr const char* kDriver = "{A8B865DD-2E3D-4094-AD97-E593A70C75D6}";
constexpr const char* kRelations = "{4340A6C5-93FA-4706-972C-7B648008A5A7}";
constexpr const char* kInstance = "{78C34FC8-104A-4ACA-9EA4-524D52996E57}";
constexpr const char* kPresence = "{540B947E-8B40-45BC-A8A2-6A0B894CBDA2}";
constexpr const char* kName = "{B725F130-47EF-101A-A5F1-02608C9EEBAC}";

// A pid is unique only within its fmtid: 3 is HardwareIds under kDevice, DriverVersion under
// kDriver and NumaNode under kPresence.
constexpr PropertyKeyInfo kKeys[] = {
    {"DeviceDesc", kDevice, 2, 7},
    {"HardwareIds", kDevice, 3, 7},
    {"CompatibleIds", kDevice, 4, 7},
    {"Service", kDevice, 6, 7},
    {"Class", kDevice, 9, 7},
    {"ClassGuid", kDevice, 10, 7},
    {"Driver", kDevice, 11, 7},
    {"Manufacturer", kDevice, 13, 7},
    {"FriendlyName", kDevice, 14, 7},
    {"LocationInfo", kDevice, 15, 7},
    {"PDOName", kDevice, 16, 7},
    {"Capabilities", kDevice, 17, 7},
    {"UINumber", kDevice, 18, 7},
    {"BusNumber", kDevice, 23, 7},
    {"EnumeratorName", kDevice, 24, 7},
    {"Address", kDevice, 30, 7},
    {"LocationPaths", kDevice, 37, 7},
    {"DriverVersion", kDriver, 3, 7},
    {"DriverDesc", kDriver, 4, 7},
    {"DriverInfPath", kDriver, 5, 7},
    {"DriverProvider", kDriver, 9, 7},
    {"Parent", kRelations, 8, 7},
    {"Children", kRelations, 9, 7},
    {"InstanceId", kInstance, 256, 7},
    {"IsPresent", kPresence, 5, 7},
    {"NumaNode", kPresence, 3, 7},
    {"Name", kName, 10, 7},
};

}  // namespace

// The result points into the constant table, so it stays valid for the life of the process and is
// not the caller's to free.
const PropertyKeyInfo* FindPropertyKey(std::string_view name) {
  for (const auto& k : kKeys) {
    if (EqualsIgnoreCase(k.name, name)) return &k;
  }
  return nullptr;
}

const PropertyKeyInfo* FindPropertyKey(std::string_view fmtid, uint32_t pid) {
  std::string canonical = CanonicalGuid(fmtid);
  for (const auto& k : kKeys) {
    if (k.pid == pid && canonical == k.fmtid) return &k;
  }
  return nullptr;
}

std::string PropertyName(std::string_view fmtid, uint32_t pid) {
  if (const PropertyKeyInfo* k = FindPropertyKey(fmtid, pid)) return k->name;
  // Using the canonical form here gives one property one name, however the caller spelled the
  // GUID.
  return CanonicalGuid(fmtid) + " " + std::to_string(pid);
}

}  // namespace sim
