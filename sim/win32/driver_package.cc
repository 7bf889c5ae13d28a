/*
 * Reads INF text into a JSON package and keeps such packages, along with a journal of calls, in
 * the machine's shared state. A package passes from ReadInfPackage to PublishPackage, which gives
 * it the name that RemovePackage and the device bindings later refer to. Changes go through
 * Machine::Update with a callback that returns true only if it altered the state. Removing a
 * package also rebinds the present devices that used it.
 */
#include "sim/win32/driver_package.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#include "sim/machine/machine.h"
#include "sim/machine/paths.h"

namespace sim::win32 {

namespace {

using nlohmann::json;

constexpr size_t kJournalLimit = 1000;

// Carriage returns count as blanks, so files with Windows line endings parse the same way. An
// all-blank string gives "".
std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Inner empty parts are kept but a trailing separator adds none: "a;;b;" gives "a", "" and "b".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(Trim(part));
  return out;
}

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Class, provider and version take no part in the comparison, and the drivers must be in the same
// order to be equal.
bool SameIds(const json& a, const json& b) {
  return a.value("original", "") == b.value("original", "") &&
         a.value("drivers", json::array()) == b.value("drivers", json::array());
}

// One shared id is enough, whether it is among the device's hardware ids or its compatible ids.
bool Compatible(const json& driver, const Device& d) {
  std::vector<std::string> ids;
  for (const char* key : {"HardwareIds", "CompatibleIds"}) {
    auto it = d.properties.find(key);
    if (it == d.properties.end() || !it->is_array()) continue;
    for (const auto& id : *it) ids.push_back(id.get<std::string>());
  }
  for (const auto& hwid : driver.value("hardware_ids", json::array())) {
    for (const auto& id : ids) {
      if (EqualsIgnoreCase(hwid.get<std::string>(), id)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<json> ReadInfPackage(std::string_view inf_path, unsigned long* error) {
  Machine& machine = Machine::Current();
  MappedPath mapped = MapWindowsPath(inf_path, machine.drive_c());
  if (mapped.kind != MappedPath::Kind::kFile) {
    *error = mapped.kind == MappedPath::Kind::kRefused ? mapped.error : ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  std::ifstream in(mapped.host);
  if (!in) {
    *error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  json package = {{"original", BaseName(inf_path)}, {"drivers", json::array()}};
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    size_t eq = line.find('=');
    // Section headings are skipped like comments, so a key is recognised in whichever section it
    // stands.
    if (line.empty() || line[0] == ';' || line[0] == '[' || eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (EqualsIgnoreCase(key, "Class")) package["class"] = value;
    if (EqualsIgnoreCase(key, "ClassGuid")) package["class_guid"] = CanonicalGuid(value);
    if (EqualsIgnoreCase(key, "Provider")) package["provider"] = value;
    // The value is "date,version", and only the second part is kept: "01/02/2020,1.5" gives "1.5".
    if (EqualsIgnoreCase(key, "DriverVer")) {
      std::vector<std::string> parts = Split(value, ',');
      package["version"] = parts.size() > 1 ? parts[1] : "";
    }
    if (EqualsIgnoreCase(key, "Driver")) {
      // The parts are description, service, then one or more hardware ids: "Disk; dsk; A; B" gives
      // driver "Disk" with ids A and B. Repeated Driver lines add up, whereas a repeat of another
      // key replaces the earlier value.
      std::vector<std::string> parts = Split(value, ';');
      if (parts.size() < 3) continue;
      json ids = json::array();
      for (size_t i = 2; i < parts.size(); ++i) ids.push_back(parts[i]);
      package["drivers"].push_back(
          {{"description", parts[0]}, {"service", parts[1]}, {"hardware_ids", ids}});
    }
  }
  // A missing ClassGuid and an unreadable one both end here, since CanonicalGuid yields an empty
  // string for bad text.
  if (package.value("class_guid", "").empty()) {
    *error = ERROR_INVALID_CLASS;
    return std::nullopt;
  }
  return package;
}

std::string PublishPackage(const json& package) {
  std::string published;
  Machine::Current().Update([&](json& state) {
    // Indexing creates a missing store as null; the loop then runs zero times and push_back turns
    // it into an array.
    json& store = state["driver_store"];
    int highest = 0;
    for (const auto& p : store) {
      if (SameIds(p, package)) {
        published = p.value("published", "");
        return false;
      }
      std::string name = p.value("published", "");
      // atoi stops at the dot, so "oem7.inf" counts as 7 and the next name is "oem8.inf". Taking
      // the highest number instead of the count avoids a clash when an earlier package was
      // removed.
      if (name.rfind("oem", 0) == 0) highest = std::max(highest, std::atoi(name.c_str() + 3));
    }
    published = "oem" + std::to_string(highest + 1) + ".inf";
    json entry = package;
    entry["published"] = published;
    store.push_back(entry);
    return true;
  });
  return published;
}

bool RemovePackage(std::string_view published, unsigned long* error) {
  bool found = false;
  bool inbox = false;
  Machine& machine = Machine::Current();
  machine.Update([&](json& state) {
    json& store = state["driver_store"];
    for (auto it = store.begin(); it != store.end(); ++it) {
      if (EqualsIgnoreCase(it->value("published", ""), published)) {
        // Packages that ship with the system cannot be uninstalled.
        if (it->value("inbox", false)) {
          inbox = true;
          return false;
        }
        store.erase(it);
        found = true;
        // Returning at once matters, because the erase has invalidated `it`.
        return true;
      }
    }
    return false;
  });
  if (!found) {
    *error = inbox ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return false;
  }
  // Taken after the update, so the removed package cannot be chosen as its own replacement.
  auto state = machine.State();
  // Present devices are reinstalled at once; an absent one keeps its
  // configuration until it comes back.
  for (const Device& d : machine.Devices()) {
    if (!d.present || !EqualsIgnoreCase(d.driver.inf, published)) continue;
    // Stays empty when no remaining driver fits, and Bind then receives an empty binding.
    DriverBinding fallback;
    bool chosen = false;
    for (const auto& p : state->value("driver_store", json::array())) {
      for (const auto& driver : p.value("drivers", json::array())) {
        // The first match in store order wins; versions are not compared.
        if (chosen || !Compatible(driver, d)) continue;
        fallback = {driver.value("description", ""), p.value("published", ""),
                    driver.value("service", ""), p.value("version", ""), p.value("provider", "")};
        chosen = true;
      }
    }
    machine.Bind(d.instance_id, fallback);
  }
  return true;
}

bool RestartNeeded() {
  return Machine::Current().State()->value("restart_needed", false);
}

void Journal(std::string_view api, std::string_view target) {
  std::string line = std::string(api) + " " + std::string(target);
  Machine::Current().Update([&](json& state) {
    json& journal = state["journal"];
    // Each call adds one line, so dropping a single old one is enough to hold the limit.
    journal.push_back(line);
    // A long-lived machine keeps only the newest calls.
    if (journal.size() > kJournalLimit) journal.erase(journal.begin());
    return true;
  });
}

std::vector<std::string> ReadJournal() {
  std::vector<std::string> out;
  for (const auto& line : Machine::Current().State()->value("journal", json::array()))
    out.push_back(line.get<std::string>());
  return out;
}

}  // namespace sim::win32
