/*
 * Finds the YAML files that describe a machine's LEDs and reads them into one tvapi::LedConfig.
 * load_led_config drives the path: WMI gives the vendor and product names, the vendor list turns
 * the vendor into a folder, and that folder yields default.yaml and a product file, picked by name
 * or through a subfolder's index.yaml. The default file is read first, so the product file's
 * values win. Bad YAML travels as exceptions until the functions outside the unnamed namespace
 * turn it into negative results: -5 for a file that does not read, -22 for an unusable index.
 */
#include "engine/platform/led_config_files.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <regex>
#include <stdexcept>
#include <vector>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "engine/platform/cpu_brand.h"
#include "engine/platform/file_io.h"
#include "engine/platform/led_manager.h"
#include "engine/platform/led_text.h"
#include "engine/platform/paths.h"
#include "engine/platform/pci_config.h"
#include "engine/platform/text.h"
#include "engine/platform/wmi.h"

namespace tolva {
namespace {

constexpr char kCimv2[] = "ROOT\\CIMV2";
constexpr uint32_t kStepTick = 125;      // a step lasts whole ticks
constexpr uint32_t kMaxPeriodMs = 1000;  // what the lighter's 8 ticks can show

// A value of the wrong kind in a file; fails the whole file.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "0x" hexadecimal, a leading 0 octal, otherwise decimal; the whole text is
// the number and a minus sign is refused.
uint64_t ToUnsigned(const YAML::Node& node, uint64_t max) {
  if (!node.IsScalar())
    throw ConversionError("not a number at line " + std::to_string(node.Mark().line + 1));
  const std::string& text = node.Scalar();
  // strtoull would accept a minus sign and wrap, turning "-1" into the largest 64-bit value, so
  // the sign is looked for before the call.
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos || text[first] == '-')
    throw ConversionError("bad unsigned value \"" + text + "\"");
  // strtoull sets errno on failure but does not clear it, so an older error would otherwise fail a
  // good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str() + first, &end, 0);
  // errno catches a number beyond 64 bits, an unmoved end a text without digits, and a leftover
  // character a trailing blank or the 8 in "08", where octal stops after the 0. "0x1F" gives 31
  // and "010" gives 8.
  if (errno != 0 || end == text.c_str() + first || *end != '\0' || value > max)
    throw ConversionError("bad unsigned value \"" + text + "\"");
  return value;
}

// The key readers: an absent key gives the empty value, with a warning
// unless the key is optional. A present key of the wrong kind throws.
class LedKeys {
 public:
  LedKeys(const YAML::Node& root, bool optional) : root_(root), optional_(optional) {}

  uint32_t get_led_uint(const char* key) const {
    YAML::Node n = Find(key);
    // The limit given to ToUnsigned keeps the narrowing cast lossless: 4294967296 throws instead
    // of becoming 0.
    return n.IsDefined() ? static_cast<uint32_t>(ToUnsigned(n, UINT32_MAX)) : 0;
  }
  std::string get_led_string(const char* key) const {
    YAML::Node n = Find(key);
    return n.IsDefined() ? n.as<std::string>() : std::string();  // null reads "null"
  }
  bool get_led_bool(const char* key) const {
    YAML::Node n = Find(key);
    return n.IsDefined() && n.as<bool>();
  }
  std::vector<uint64_t> get_led_u64_list(const char* key) const {
    YAML::Node n = Find(key);
    std::vector<uint64_t> values;
    if (!n.IsDefined()) return values;
    if (!n.IsSequence()) throw ConversionError(std::string("not a list: ") + key);
    for (const YAML::Node& v : n) values.push_back(ToUnsigned(v, UINT64_MAX));
    return values;
  }
  uint32_t get_led_uint3(const char* a, const char* b, const char* c) const {
    YAML::Node n = Find3(a, b, c);
    return n.IsDefined() ? static_cast<uint32_t>(ToUnsigned(n, UINT32_MAX)) : 0;
  }
  std::string get_led_string3(const char* a, const char* b, const char* c) const {
    YAML::Node n = Find3(a, b, c);
    return n.IsDefined() ? n.as<std::string>() : std::string();
  }

 private:
  YAML::Node Find(const char* key) const {
    YAML::Node n = root_[key];
    if (!n.IsDefined() && !optional_) spdlog::warn("Missing LED config key \"{}\"", key);
    return n;
  }
  // Walks down one level at a time. A missing level ends in the warning and an undefined node, but
  // a level that is present and not a map, such as a "led_state:" with nothing after it, throws
  // from Child and fails the file.
  YAML::Node Find3(const char* a, const char* b, const char* c) const {
    // Nodes are never assigned to: that would rewrite the document.
    const YAML::Node first = root_[a];
    if (first.IsDefined()) {
      const YAML::Node second = Child(first, b);
      if (second.IsDefined()) {
        YAML::Node third = Child(second, c);
        if (third.IsDefined()) return third;
      }
    }
    if (!optional_) spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", a, b, c);
    return YAML::Node(YAML::NodeType::Undefined);
  }
  static YAML::Node Child(const YAML::Node& n, const char* key) {
    if (!n.IsMap()) throw ConversionError(std::string("not a map above ") + key);
    return n[key];
  }

  // Const so that root_[key] picks the lookup that leaves the document alone; the non-const
  // operator[] may add the key to it.
  const YAML::Node root_;
  const bool optional_;
};

// A file's text through the platform's file calls, parsed.
YAML::Node LoadYaml(const std::string& path) {
  std::string text;
  int rc = read_file(path, &text, false);
  if (rc != 0) throw ConversionError("cannot read the file: " + std::to_string(-rc));
  return YAML::Load(text);
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string WithoutTrailingSlash(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// The entries of `folder` (without "." and ".."), in the file system's
// order; minus the Windows error when it cannot be listed.
int ListFolder(const std::string& folder, std::vector<std::string>* names) {
  WIN32_FIND_DATAW data;
  // This call already delivers the first entry in data, hence the do-while below; a plain while on
  // FindNextFileW would lose it.
  HANDLE find = FindFirstFileW(to_wide(WithoutTrailingSlash(folder) + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // Taken before the log call, which may itself change the thread's last error.
    DWORD error = GetLastError();
    spdlog::warn("Failed to open {}: {}", folder, error);
    return -static_cast<int>(error);
  }
  do {
    std::string name = to_narrow(data.cFileName);
    if (name != "." && name != "..") names->push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return 0;
}

// Each entry is a name with a list of one-key maps, indicator: [state, ms]. A wrong shape or too
// long a period drops that one pattern with a warning, while a value that does not convert throws
// and fails the whole file.
void ParseSpecialPatterns(tvapi::LedConfig* config, const YAML::Node& node) {
  if (!node.IsMap()) throw ConversionError("special_pattern is not a map");
  for (const auto& entry : node) {
    const std::string name = entry.first.as<std::string>();
    const YAML::Node steps = entry.second;
    tvapi::LedPatternSteps pattern;
    uint32_t total = 0;
    bool dropped = !steps.IsSequence();
    if (dropped) spdlog::warn("Unknown format of \"{}\" special pattern", name);
    for (size_t k = 0; !dropped && k < steps.size(); ++k) {
      const YAML::Node step = steps[k];
      if (!step.IsMap() || step.size() != 1) {
        spdlog::warn("Unknown format of \"{}\" special pattern", name);
        dropped = true;
        break;
      }
      // Copies: the iterator's pair lives only as long as its expression.
      const YAML::Node indicator = step.begin()->first;
      const YAML::Node args = step.begin()->second;
      if (!args.IsSequence() || args.size() != 2) {
        spdlog::warn("Unmatched arg number of \"{}\" special pattern step{}", name, k);
        dropped = true;
        break;
      }
      // Rounds up to whole ticks: 1 gives (1 + 124) / 125 * 125 = 125, 125 stays 125, and 130
      // gives 250.
      uint64_t ms = (ToUnsigned(args[1], UINT32_MAX) + kStepTick - 1) / kStepTick * kStepTick;
      tvapi::LedPatternStep* added = pattern.add_pattern_steps();
      added->set_type(
          static_cast<tvapi::LedType>(led_type_from_string(indicator.as<std::string>())));
      added->set_stat(
          static_cast<tvapi::LedState>(led_state_from_string(args[0].as<std::string>())));
      added->set_ms(static_cast<uint32_t>(ms));
      total += static_cast<uint32_t>(ms);
      // The period is measured after rounding: steps of 600 and 400 ms become 625 and 500, and
      // their sum of 1125 drops the pattern although the file's own numbers add up to 1000.
      if (total > kMaxPeriodMs) {
        spdlog::warn("\"{}\" special pattern period exceed {}ms", name, kMaxPeriodMs);
        dropped = true;
      }
    }
    // The pattern is built apart from config and stored only after this check, so a dropped one
    // leaves no steps behind. If two names map to the same key, the later one stays.
    if (dropped || pattern.pattern_steps_size() == 0) continue;
    (*config->mutable_special_pattern())[led_pattern_from_string(name)] = pattern;
  }
}

// Scalar fields are set even for absent keys, so a second file read into the same config replaces
// them with its own or with empty values. led_bdf entries are appended instead, and map entries
// are replaced key by key.
void ReadLedFile(const YAML::Node& root, bool optional, tvapi::LedConfig* config) {
  LedKeys keys(root, optional);
  config->set_auto_import(true);
  config->set_vendor(keys.get_led_string("vendor"));
  config->set_product(keys.get_led_string("product"));
  config->set_enabled_cmd(keys.get_led_string("enabled_cmd"));
  config->set_init_all_led(keys.get_led_bool("init_all_led"));
  config->set_slot_id_offset(keys.get_led_uint("slot_id_offset"));
  config->set_use_conf_addr(keys.get_led_bool("use_conf_addr"));
  config->set_use_conf_pattern(keys.get_led_bool("use_conf_pattern"));
  for (uint64_t v : keys.get_led_u64_list("led_bdf")) {
    // The low 24 bits go to led_bdf and the rest to led_domain: 0x1020000 becomes 0x20000 and 1.
    // Both lists grow together, so the same index in each belongs to one value of the file.
    config->add_led_bdf(static_cast<uint32_t>(v & 0xFFFFFF));
    config->add_led_domain(static_cast<uint32_t>(v >> 24));
  }
  static constexpr std::pair<const char*, tvapi::LedState> kStates[] = {
      {"off", tvapi::LS_OFF}, {"on", tvapi::LS_ON}, {"blink", tvapi::LS_BLINK}};
  // led_state is looked up only with this switch on, so a file without it gets no warnings about
  // the missing block. With it on, all three states get an entry, an absent one being 0.
  if (config->use_conf_addr()) {
    for (const auto& [name, state] : kStates)
      (*config->mutable_pwr_state())[state] = keys.get_led_uint3("led_state", "pwr", name);
    for (const auto& [name, state] : kStates)
      (*config->mutable_attn_state())[state] = keys.get_led_uint3("led_state", "attn", name);
  }
  static constexpr std::pair<const char*, tvapi::LedPattern> kPatterns[] = {
      {"normal", tvapi::LP_NORMAL},     {"failure", tvapi::LP_FAILURE},
      {"rebuild", tvapi::LP_REBUILD},   {"locate", tvapi::LP_LOCATE},
      {"hotspare", tvapi::LP_HOTSPARE}, {"missing", tvapi::LP_MISSING}};
  if (config->use_conf_pattern()) {
    for (const auto& [name, pattern] : kPatterns) {
      tvapi::LedPairState& pair = (*config->mutable_pattern())[pattern];
      pair.set_pwr(static_cast<tvapi::LedState>(
          led_state_from_string(keys.get_led_string3("led_pattern", name, "pwr"))));
      pair.set_attn(static_cast<tvapi::LedState>(
          led_state_from_string(keys.get_led_string3("led_pattern", name, "attn"))));
    }
  }
  // This key and reset_pattern_before_set are read from root directly, not through keys, so their
  // absence is not warned about in either kind of file.
  if (YAML::Node special = root["special_pattern"]; special.IsDefined())
    ParseSpecialPatterns(config, special);
  YAML::Node reset = root["reset_pattern_before_set"];
  config->set_reset_pattern_before_set(reset.IsDefined() ? reset.as<std::string>() : "");
}

// Ends the whole index search with `result`.
struct IndexMiss {
  // Not derived from std::exception, so the handler that turns parse errors into -5 does not take
  // it; match_index_yaml returns the value as it is.
  int result;
};

// Whether every present condition of an index entry holds. An attribute it
// names that cannot be read ends the search with -22.
bool EntryMatches(const KernelChannel& channel, const YAML::Node& conditions) {
  // Absent conditions do not count, so an entry with an empty map matches every machine.
  if (YAML::Node sysinfo = conditions["sysinfo"]; sysinfo.IsDefined()) {
    if (!sysinfo.IsMap()) throw ConversionError("sysinfo is not a map");
    for (const auto& attr : sysinfo) {
      const std::string name = attr.first.as<std::string>();
      std::string value;
      if (int rc = get_sysinfo(&value, name); rc != 0) {
        spdlog::warn("Failed to get sysinfo attr {}, {}", name, rc);
        throw IndexMiss{-22};
      }
      // regex_match has to cover the whole value: "box" does not match "box12", but "box.*" does.
      // A malformed expression throws std::regex_error, which match_index_yaml reports as -5.
      if (!std::regex_match(value, std::regex(attr.second.as<std::string>()))) return false;
    }
  }
  if (YAML::Node sku = conditions["cpu_sku"]; sku.IsDefined()) {
    std::string kind;
    // Unlike an unreadable sysinfo attribute, a SKU that cannot be read only skips this condition.
    // One that can is compared as plain text, not as an expression.
    if (int rc = get_cpu_sku(channel, &kind); rc != 0) {
      spdlog::debug("Failed to get cpu sku {}", rc);
    } else if (kind != sku.as<std::string>()) {
      return false;
    }
  }
  if (YAML::Node gen = conditions["cpu_gen"]; gen.IsDefined()) {
    if (!std::regex_match(get_cpu_brand(), std::regex(gen.as<std::string>()))) return false;
  }
  return true;
}

}  // namespace

// Four attribute names are mapped to a WMI class and property; any other is used as it stands as a
// property of Win32_ComputerSystem. The WMI error goes only to the log, and callers get -1.
int get_sysinfo(std::string* value, const std::string& attribute) {
  std::string class_name = "Win32_ComputerSystem";
  std::string property = attribute;
  if (attribute == "sys_vendor") {
    property = "Manufacturer";
  } else if (attribute == "product_name") {
    property = "Model";
  } else if (attribute == "product_version") {
    class_name = "Win32_ComputerSystemProduct";
    property = "Version";
  } else if (attribute == "bios_version") {
    class_name = "Win32_BIOS";
    property = "SMBIOSBIOSVersion";
  }
  if (int rc = wmi_query_property(kCimv2, property, class_name, value); rc != 0) {
    spdlog::error("Failed to get sysinfo {} error: {}", attribute, rc);
    return -1;
  }
  return 0;
}

int find_vendor_folder(std::string* folder, const std::string& vendor) {
  const std::string led_dir = get_led_conf_dir();
  if (!Exists(WithoutTrailingSlash(led_dir))) {
    spdlog::info("Missing vendor list in {}", led_dir);
    return -2;
  }
  const std::string path = get_led_vendor_file();
  try {
    YAML::Node vendors = LoadYaml(path)["vendors"];
    if (vendors.IsDefined()) {
      if (!vendors.IsMap()) throw ConversionError("vendors is not a map");
      // Ascending folder names, whatever the file's order.
      std::map<std::string, std::vector<std::string>> sorted;
      // The whole list is converted before any comparison, so one malformed entry gives -5 even if
      // another folder would have matched.
      for (const auto& entry : vendors)
        sorted[entry.first.as<std::string>()] = entry.second.as<std::vector<std::string>>();
      for (const auto& [name, texts] : sorted) {
        for (const std::string& text : texts) {
          // The comparison is exact, letter case included. A vendor listed under both "b" and "a"
          // gets "a", the first in sorted order.
          if (text == vendor) {
            *folder = name;
            return 0;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
  spdlog::info("Not a LED supported vendor \"{}\"", vendor);
  return -2;
}

int match_index_yaml(const KernelChannel& channel, std::string* path,
                     const std::string& subfolder) {
  const std::string index_path = subfolder + "\\index.yaml";
  if (!Exists(index_path)) {
    spdlog::warn("Missing index.yaml in {}", subfolder);
    return -2;
  }
  try {
    YAML::Node root = LoadYaml(index_path);
    // Asking for a map first lets a file whose top level is a plain scalar end in -22;
    // subscripting a scalar would throw and end in -5.
    YAML::Node index = root.IsMap() ? root["index"] : YAML::Node(YAML::NodeType::Undefined);
    if (!index.IsDefined()) {
      spdlog::warn("Invalid index.yaml header format in {}", subfolder);
      return -22;
    }
    if (!index.IsMap()) {
      spdlog::warn("Invalid index.yaml index format in {}", subfolder);
      return -22;
    }
    for (const auto& entry : index) {
      if (!entry.second.IsMap()) {
        spdlog::warn("Invalid index.yaml attribute format in {}", subfolder);
        return -22;
      }
      // The first matching entry wins and its key names the file, which is not checked to exist
      // here. A malformed entry further on is then never looked at.
      if (EntryMatches(channel, entry.second)) {
        *path = subfolder + "\\" + entry.first.as<std::string>() + ".yaml";
        return 0;
      }
    }
  } catch (const IndexMiss& miss) {
    return miss.result;
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return -5;
  }
  spdlog::warn("No matched LED config in {}", subfolder);
  return -2;
}

int find_led_config_file(const KernelChannel& channel, std::string* path, bool is_default) {
  std::string vendor, product;
  if (int rc = get_sysinfo(&vendor, "sys_vendor"); rc != 0) return rc;
  if (int rc = get_sysinfo(&product, "product_name"); rc != 0) return rc;
  std::string folder_name;
  if (int rc = find_vendor_folder(&folder_name, vendor); rc != 0) return rc;

  const std::string led_dir = get_led_conf_dir();
  std::vector<std::string> names;
  if (int rc = ListFolder(led_dir, &names); rc != 0) return rc;
  // The name must equal an entry of the listing, letter case included, although Windows paths
  // normally ignore case.
  if (std::find(names.begin(), names.end(), folder_name) == names.end()) return -2;
  const std::string vendor_dir = WithoutTrailingSlash(led_dir) + "\\" + folder_name;

  if (is_default) {
    *path = vendor_dir + "\\default.yaml";
    return Exists(*path) ? 0 : -2;
  }
  std::vector<std::string> entries;
  if (int rc = ListFolder(vendor_dir, &entries); rc != 0) return rc;
  for (const std::string& name : entries) {
    const std::string full = vendor_dir + "\\" + name;
    DWORD attributes = GetFileAttributesW(to_wide(full).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      spdlog::warn("Failed to stat {}: {}", full, GetLastError());
      continue;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A subfolder the product name names decides, whatever its index finds.
      if (product.find(name) != std::string::npos) return match_index_yaml(channel, path, full);
      continue;
    }
    // The part before the first ".yaml" has to occur in the product name: box12.yaml fits the
    // product "rack box12 b". Where box1.yaml fits as well, the one listed first wins.
    size_t yaml = name.find(".yaml");
    if (name.size() > 4 && yaml != std::string::npos &&
        product.find(name.substr(0, yaml)) != std::string::npos) {
      *path = full;
      return 0;
    }
  }
  return -2;
}

// config is filled in place, so after -5 it keeps what was read before the failure. A caller that
// needs all or nothing passes a copy, as load_led_config does for the default file.
int parse_led_yaml(tvapi::LedConfig* config, const std::string& path, bool optional_keys) {
  try {
    ReadLedFile(LoadYaml(path), optional_keys, config);
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
  return 0;
}

int load_led_config(const KernelChannel& channel, tvapi::LedConfig* config) {
  // Read from the files even when none of them reads whole, so that the
  // next start reads them again.
  config->set_auto_import(true);
  std::string default_path;
  // Any failure here just means no default file; the search for a product file goes on.
  bool have_default = find_led_config_file(channel, &default_path, true) == 0;
  if (have_default) {
    std::string vendor;
    if (get_sysinfo(&vendor, "sys_vendor") == 0) {
      spdlog::info("Read {} default LED config", vendor);
      // A default file that does not read contributes nothing, not half.
      tvapi::LedConfig with_default = *config;
      if (parse_led_yaml(&with_default, default_path, true) == 0) *config = with_default;
    }
  }
  std::string product_path;
  // Once a default file was found, the lack of a product file is no error; otherwise the search's
  // own result is returned.
  if (int rc = find_led_config_file(channel, &product_path, false); rc != 0)
    return have_default ? 0 : rc;
  spdlog::info("Read product LED config: {}", product_path);
  return parse_led_yaml(config, product_path, false);
}

}  // namespace tolva
