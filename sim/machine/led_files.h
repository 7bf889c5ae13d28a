// The LED configuration files the product ships, as an installation leaves
// them on a new machine: a vendor list naming the simulated machine's maker,
// the maker's defaults and a product file for its model that lists the
// machine's drive-slot ports.

#ifndef TOLVA_SIM_MACHINE_LED_FILES_H_
#define TOLVA_SIM_MACHINE_LED_FILES_H_

#include <filesystem>

#include <nlohmann/json.hpp>

namespace sim {

// Writes "Program Files/Quorvex/led_conf" under `drive_c` for the slots of
// the machine `state` describes.
void WriteLedFiles(const std::filesystem::path& drive_c, const nlohmann::json& state);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_LED_FILES_H_
