// The event message catalogue the product's installation leaves beside the
// engine (l10n/en-us.json), written from the catalogue the engine carries.

#ifndef TOLVA_SIM_MACHINE_EVENT_CATALOGUE_FILE_H_
#define TOLVA_SIM_MACHINE_EVENT_CATALOGUE_FILE_H_

#include <filesystem>

namespace sim {

// Writes "Program Files/Quorvex/l10n/en-us.json" under `drive_c`.
void WriteEventCatalogue(const std::filesystem::path& drive_c);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_EVENT_CATALOGUE_FILE_H_
