/*
 * Holds the server's settings as one flat map from section and key to text, starting from built-in
 * defaults and overlaid with the values of a settings file. The file is parsed into a map of its
 * own and then merged under the lock, so a file that cannot be read leaves the current values as
 * they were. The getters look only into the global section.
 */
#include "engine/host/settings.h"

#include <spdlog/spdlog.h>

#include "engine/platform/file_io.h"
#include "engine/platform/paths.h"

namespace tolva {
namespace {

constexpr char kGlobalSection[] = "global";

// Joins the two parts with a dash: section global and key tcc give global-tcc. Writing and lookup
// must both build their keys here to meet.
std::string CombinedKey(std::string_view section, std::string_view key) {
  std::string combined(section);
  combined += '-';
  combined += key;
  return combined;
}

// White space of the C locale, as isspace() sees it there.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes white space inside the line as well as at its ends, so a value read from a file never
// contains a space.
std::string WithoutSpace(std::string_view line) {
  std::string out;
  for (char c : line)
    if (!IsSpace(c)) out += c;
  return out;
}

}  // namespace

const SettingsDefaults& DefaultSettings() {
  static const SettingsDefaults defaults = {
      {kGlobalSection,
       {
           {"enable_ssl", "false"},
           {"root_ca", "/etc/tolva/ssl/ca.crt"},
           {"server_crt", "/etc/tolva/ssl/server.crt"},
           {"server_key", "/etc/tolva/ssl/server.key"},
           {"enable_ctlr_breaker", "false"},
           {"target_ctlr_id", "0"},
           {"intel_auto_dblfwd", "false"},
           {"all_auto_dblfwd", "false"},
           {"tcc", "true"},
           {"hags", "true"},
           {"adaptive_gpu_kernel", "true"},
           {"hold_pd_handle", "true"},
           // The only folder whose files may back block-device drives.
           {"blk_file_dir", get_program_files_dir() + "\\Quorvex\\blk_files"},
       }},
  };
  return defaults;
}

SettingsMap BuildSettingsMap(const SettingsDefaults& defaults) {
  SettingsMap map;
  for (const auto& [section, keys] : defaults)
    for (const auto& [key, value] : keys) map[CombinedKey(section, key)] = value;
  return map;
}

void ParseSettingsText(std::string_view text, SettingsMap* out) {
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = WithoutSpace(text.substr(pos, end - pos));
    // A CR LF pair ends the line at the CR and yields an empty line at the LF, which is skipped.
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    // emplace keeps the first of duplicate keys. Only the first equals sign splits, so a=b=c
    // stores b=c under a, and a line ending in the sign stores an empty value.
    out->emplace(CombinedKey(section, line.substr(0, equals)), line.substr(equals + 1));
  }
}

bool LoadSettingsFile(const std::string& path, SettingsMap* out) {
  std::string text;
  if (read_file(path, &text, true) != 0) return false;
  ParseSettingsText(text, out);
  return true;
}

TolvaServerConfig::TolvaServerConfig() : TolvaServerConfig(get_server_config_path()) {}

TolvaServerConfig::TolvaServerConfig(const std::string& path)
    : settings_(BuildSettingsMap(DefaultSettings())) {
  if (!MergeSettingsFile(path)) spdlog::debug("[TolvaServerConfig] fail to load config");
}

bool TolvaServerConfig::MergeSettingsFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Parsing straight into settings_ would let the defaults win, because the parser never
  // overwrites a key that is present.
  SettingsMap from_file;
  if (!LoadSettingsFile(path, &from_file)) return false;
  for (auto& [key, value] : from_file) settings_[key] = std::move(value);
  return true;
}

bool TolvaServerConfig::GetBool(const std::string& key) {
  // GetString takes the mutex itself, so it is not held here. TRUE and 1 count as true; yes, an
  // empty value or an unknown key gives false.
  std::string value = GetString(key);
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value == "true" || value == "1";
}

std::string TolvaServerConfig::GetString(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = settings_.find(CombinedKey(kGlobalSection, key));
  return it == settings_.end() ? std::string() : it->second;
}

}  // namespace tolva
