/*
 * Writes the engine's built-in message catalogue to its place under the drive folder, replacing
 * any earlier copy.
 */
#include "sim/machine/event_catalogue_file.h"

#include <fstream>
#include <stdexcept>
#include <string_view>

#include "engine/host/message_catalogue.h"

namespace sim {

void WriteEventCatalogue(const std::filesystem::path& drive_c) {
  const std::filesystem::path folder = drive_c / "Program Files" / "Quorvex" / "l10n";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "en-us.json";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::string_view text = tolva::BuiltinCatalogueText();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A stream that failed to open stays failed through the write, so this one test reports both.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace sim
