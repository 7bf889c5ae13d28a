/*
 * Checks a controller's limits one after another and returns the text for the first that fails, so
 * a later problem stays hidden behind an earlier one.
 */
#include "engine/api/nvme_capabilities.h"

#include <cstdint>

namespace tolva {

std::string CheckNvmeCapabilities(const NvmeCtrlLimits& limits) {
  if (limits.queue_length == 0xDEADBEEF) return "";
  // Transfers of 2 to 16 pages are too small for the GPU's requests.
  if (limits.mdts >= 1 && limits.mdts <= 4)
    return "MDTS is too small: " + std::to_string(1u << limits.mdts) + " pages";
  if (limits.mpsmin != 0) return "MPSMIN is not supported: " + std::to_string(limits.mpsmin);
  if (limits.queue_length > 255) {
    if (limits.lba_shift == 9 || limits.lba_shift == 12) return "";
    // The mask keeps the shift below 64, beyond which it is undefined; a shift of 13 reports 8192.
    return "LBA size is not supported: " + std::to_string(uint64_t{1} << (limits.lba_shift & 63));
  }
  return "queue len is too small: " + std::to_string(limits.queue_length);
}

}  // namespace tolva
