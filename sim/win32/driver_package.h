// Driver packages of the simulated driver store: reading the small INF subset
// that setupapi.h describes, publishing a package as "oem<N>.inf", removing
// one, and the journal of installation calls that tests read.

#ifndef TOLVA_SIM_WIN32_DRIVER_PACKAGE_H_
#define TOLVA_SIM_WIN32_DRIVER_PACKAGE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::win32 {

// Where published packages lie.
inline constexpr const char* kInfFolder = "C:\\Windows\\INF\\";

// A driver-store entry ("driver_store" of machine.json) read from the INF at
// the Windows path `inf_path`; none when the file cannot be read.
// `error` receives the Windows error of a failure.
std::optional<nlohmann::json> ReadInfPackage(std::string_view inf_path, unsigned long* error);

// The published name of the package, adding it to the store when no package
// with the same original name and content is there yet.
std::string PublishPackage(const nlohmann::json& package);

// Removes the package published as `published` ("oem3.inf"); each present
// device bound to it falls back to the first remaining compatible driver.
// False, with the Windows error in `error`, when there is no such package or
// it is an inbox package.
bool RemovePackage(std::string_view published, unsigned long* error);

// The machine's "restart_needed" flag, which every newdev call reports.
bool RestartNeeded();

// Appends "<api> <target>" to the machine's "journal" array, which keeps
// the newest 1000 calls.
void Journal(std::string_view api, std::string_view target);
// The journal, oldest first.
std::vector<std::string> ReadJournal();

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_DRIVER_PACKAGE_H_
