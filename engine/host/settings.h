// The engine's settings: conf\tolvaserver.conf under the install folder, an
// INI-like text whose values override a fixed table of defaults. The file is
// read-only to the engine. Each user builds its own TolvaServerConfig, which
// reads the file again, so an edit counts from the next use on, no restart
// needed.

#ifndef TOLVA_ENGINE_HOST_SETTINGS_H_
#define TOLVA_ENGINE_HOST_SETTINGS_H_

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tolva {

// Combined key "section-key" -> value text.
using SettingsMap = std::map<std::string, std::string>;
// Section -> (key -> default value).
using SettingsDefaults = std::map<std::string, std::map<std::string, std::string>>;

// The keys of section "global" and their defaults.
const SettingsDefaults& DefaultSettings();

// One entry per default under its combined key.
SettingsMap BuildSettingsMap(const SettingsDefaults& defaults);

// Parses settings text into `out`: lines end at CR or LF; every white-space
// character is removed from a line (also inside keys and values); "#" starts
// a comment; "[name]" starts a section; "key=value" with the "=" after the
// first character is a setting. Keys and sections keep their case; the first
// occurrence of a combined key wins (also over entries already in `out`).
void ParseSettingsText(std::string_view text, SettingsMap* out);

// Reads the file at `path` (a Windows path) and parses it into `out`; false
// only when the file cannot be read.
bool LoadSettingsFile(const std::string& path, SettingsMap* out);

class TolvaServerConfig {
 public:
  // Defaults, then the settings file at its install path.
  TolvaServerConfig();
  // Defaults, then the settings file at `path`.
  explicit TolvaServerConfig(const std::string& path);

  // Key of section "global": true when the value, with A-Z lowered, is
  // "true" or "1". A key that is absent reads false.
  bool GetBool(const std::string& key);
  // Key of section "global" as stored; empty text when absent.
  std::string GetString(const std::string& key);

 private:
  // Copies the file's settings over the store; false when it cannot be read.
  bool MergeSettingsFile(const std::string& path);

  std::mutex mutex_;
  SettingsMap settings_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SETTINGS_H_
