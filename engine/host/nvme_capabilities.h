// Whether an NVMe controller can serve as a drive of the engine, from the
// limits its driver reports, and the trimming of identifiers that come from
// drives and requests.

#ifndef TOLVA_ENGINE_HOST_NVME_CAPABILITIES_H_
#define TOLVA_ENGINE_HOST_NVME_CAPABILITIES_H_

#include <string>

#include "engine/platform/nvme_query.h"

namespace tolva {

// Empty when the controller is acceptable, else the reason (the first that
// applies). A queue length of 0xDEADBEEF means the limits were not read:
// nothing is refused on their account.
std::string CheckNvmeCapabilities(const NvmeCtrlLimits& limits);

// Strips blanks, tabs, CR and LF from the end of `text` only.
std::string Trim(const std::string& text);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_NVME_CAPABILITIES_H_
