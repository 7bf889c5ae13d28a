// Faults injected into the simulated platform. A fault makes matching calls
// fail with a Windows error; device requests may instead be completed pending
// and then fail, as a device that fails late does.

#ifndef TOLVA_SIM_MACHINE_FAULTS_H_
#define TOLVA_SIM_MACHINE_FAULTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct Fault {
  // The call: "CreateFileW" (also serves CreateFileA), "ReadFile", "WriteFile",
  // "DeviceIoControl", "RegOpenKeyExW", "RegSetValueExW", ...
  std::string api;
  // What the call names, compared without regard to case and slash direction:
  // the path given to CreateFile, the device path or instance id of a device
  // handle, a registry key path. Empty matches everything.
  std::string target;
  std::optional<uint32_t> control_code;  // DeviceIoControl: only this code
  uint32_t error = 0;                    // the Windows error reported
  bool pending = false;                  // device requests: pend, then fail
  int count = -1;                        // matches left; -1 for ever
  int skip = 0;                          // matches that pass before the fault applies
};

void to_json(nlohmann::json& j, const Fault& f);
void from_json(const nlohmann::json& j, Fault& f);

// `targets` are the names the call is known by (a device handle: the path it
// was opened with and the device's instance id).
bool FaultMatches(const Fault& f, std::string_view api, const std::vector<std::string>& targets,
                  std::optional<uint32_t> control_code);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_FAULTS_H_
