// The machine's registry, shared by every process: keys and typed values
// under the root keys ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", ...), kept in
// registry.json. Key and value names compare without regard to case; a path
// is the root name and the subkeys joined by backslashes
// ("HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\GraphicsDrivers").
//
// Value data are the bytes a program stores; strings are wide strings of the
// platform's wchar_t, with their terminating zeros. In registry.json a string
// value is shown as text, a multi-string as an array, DWORD and QWORD values as
// numbers and anything else as hex.

#ifndef TOLVA_SIM_MACHINE_REGISTRY_H_
#define TOLVA_SIM_MACHINE_REGISTRY_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/json_file.h"

namespace sim {

struct RegistryValue {
  uint32_t type =
      0;  // REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY 3, REG_DWORD 4, REG_MULTI_SZ 7, REG_QWORD 11
  std::vector<uint8_t> data;
};

class Registry {
 public:
  Registry(std::filesystem::path file, std::filesystem::path lock_file);

  bool KeyExists(std::string_view key);
  // Creates the key and its missing parents; true when the key was created,
  // false when it existed. Throws std::invalid_argument for an unknown root.
  bool CreateKey(std::string_view key);
  // False when the key does not exist or has subkeys.
  bool DeleteKey(std::string_view key);
  std::optional<RegistryValue> GetValue(std::string_view key, std::string_view name);
  // False when the key does not exist.
  bool SetValue(std::string_view key, std::string_view name, const RegistryValue& value);
  // False when the key or the value does not exist.
  bool DeleteValue(std::string_view key, std::string_view name);
  // Names in insertion order; nullopt when the key does not exist.
  std::optional<std::vector<std::string>> SubKeys(std::string_view key);
  std::optional<std::vector<std::string>> ValueNames(std::string_view key);

  // The stored spelling of an existing key path (keys keep the case they were
  // created with).
  std::optional<std::string> CanonicalKey(std::string_view key);

  static RegistryValue Dword(uint32_t v);
  static RegistryValue Qword(uint64_t v);
  static RegistryValue String(std::string_view utf8, uint32_t type = 1);
  static RegistryValue MultiString(const std::vector<std::string>& utf8);

 private:
  JsonFile file_;
};

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_REGISTRY_H_
