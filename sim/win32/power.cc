// The power-scheme reads of powrprof.dll over the machine's "power" section (see powrprof.h).

#include <powrprof.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"

namespace {

using nlohmann::json;

// The balanced plan's identifier.
constexpr char kBalancedScheme[] = "{381B4222-F694-41F0-9685-FF5BB260DF2E}";

// Braces, hyphens and 32 upper-case digits make 38 characters, and the terminator makes 39. The
// text serves as a lookup key, so keys in the "power" section must be spelled the same way.
std::string GuidText(const GUID& g) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Goes through the canonical form first, then insists on all 11 fields. `g` is written only after
// that, so a failed parse leaves it as it was.
bool ParseGuid(const std::string& text, GUID* g) {
  std::string c = sim::CanonicalGuid(text);
  if (c.empty()) return false;
  unsigned d1, d2, d3, b[8];
  if (std::sscanf(c.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1],
                  &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  g->Data1 = d1;
  g->Data2 = static_cast<uint16_t>(d2);
  g->Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) g->Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// Answers an empty object when the section is absent or of another type, so callers can look up
// members without checking.
json PowerSection() {
  auto state = sim::Machine::Current().State();
  auto it = state->find("power");
  return it != state->end() && it->is_object() ? *it : json::object();
}

// Sleep and hibernation never, on both sides.
json DefaultValues() {
  json off = {{"ac", 0}, {"dc", 0}};
  // The keys are subgroup, slash, setting, just as ReadValue builds them.
  return {{GuidText(GUID_SLEEP_SUBGROUP) + "/" + GuidText(GUID_STANDBY_TIMEOUT), off},
          {GuidText(GUID_SLEEP_SUBGROUP) + "/" + GuidText(GUID_HIBERNATE_TIMEOUT), off}};
}

// Shared by both public reads; `side` picks the "ac" or "dc" member of the entry. The scheme must
// not be null but plays no part in the lookup, so every scheme reads the same values.
DWORD ReadValue(const char* api, const char* side, const GUID* scheme, const GUID* subgroup,
                const GUID* setting, PULONG type, LPBYTE buffer, LPDWORD size) {
  if (scheme == nullptr || subgroup == nullptr || setting == nullptr || size == nullptr)
    return ERROR_INVALID_PARAMETER;
  std::string key = GuidText(*subgroup) + "/" + GuidText(*setting);
  if (auto fault = sim::Machine::Current().TakeFault(api, {key})) return fault->error;
  json power = PowerSection();
  // A "values" member replaces the defaults as a whole: if it lists one setting, the default ones
  // are no longer found.
  json values = power.contains("values") ? power["values"] : DefaultValues();
  auto entry = values.find(key);
  if (entry == values.end() || !entry->contains(side)) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = REG_DWORD;
  // A null buffer is a question for the size and succeeds; a buffer under four bytes fails with
  // ERROR_MORE_DATA. Both learn the size, and the type has been stored by then.
  if (buffer == nullptr || *size < sizeof(DWORD)) {
    *size = sizeof(DWORD);
    return buffer == nullptr ? ERROR_SUCCESS : ERROR_MORE_DATA;
  }
  DWORD value = (*entry)[side].get<DWORD>();
  std::memcpy(buffer, &value, sizeof value);
  *size = sizeof(DWORD);
  return ERROR_SUCCESS;
}

}  // namespace

// Without a configured scheme the balanced one is active. Text that is no GUID gives
// ERROR_FILE_NOT_FOUND and leaves `*active` alone. On success the caller owns the allocated copy.
DWORD WINAPI PowerGetActiveScheme(HKEY, GUID** active) {
  if (active == nullptr) return ERROR_INVALID_PARAMETER;
  if (auto fault = sim::Machine::Current().TakeFault("PowerGetActiveScheme", {})) {
    return fault->error;
  }
  GUID scheme{};
  if (!ParseGuid(PowerSection().value("active_scheme", kBalancedScheme), &scheme))
    return ERROR_FILE_NOT_FOUND;
  *active = static_cast<GUID*>(std::malloc(sizeof(GUID)));  // released with LocalFree
  if (*active == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  **active = scheme;
  return ERROR_SUCCESS;
}

DWORD WINAPI PowerReadACValue(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                              PULONG type, LPBYTE buffer, LPDWORD size) {
  return ReadValue("PowerReadACValue", "ac", scheme, subgroup, setting, type, buffer, size);
}

DWORD WINAPI PowerReadDCValue(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                              PULONG type, LPBYTE buffer, LPDWORD size) {
  return ReadValue("PowerReadDCValue", "dc", scheme, subgroup, setting, type, buffer, size);
}
