// The SSD's side of its PCI function's configuration space.

#ifndef TOLVA_SIM_NVME_SSD_PCI_FUNCTION_H_
#define TOLVA_SIM_NVME_SSD_PCI_FUNCTION_H_

#include <filesystem>

#include "sim/nvme_ssd/nvme_ssd_config.h"

namespace sim {

// Brings the read-only parts of the capabilities up to date in the
// configuration space `file` (machines written before they were filled in
// have empty ones): the MSI-X table size and its place in BAR0, and the
// PCI Express device capabilities. Takes BAR0's bus address
// from the file into `config`. Throws std::runtime_error when the file cannot
// be read or written.
void PrepareNvmePciFunction(const std::filesystem::path& file, NvmeSsdConfig* config);

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_PCI_FUNCTION_H_
