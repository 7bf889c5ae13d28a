// Whether an NVMe controller can serve the GPU's queues, judged from the
// controller limits its identity query reported.

#ifndef TOLVA_ENGINE_API_NVME_CAPABILITIES_H_
#define TOLVA_ENGINE_API_NVME_CAPABILITIES_H_

#include <string>

#include "engine/platform/nvme_query.h"

namespace tolva {

// The reason the controller is refused, or empty text. Limits with the
// queue length 0xDEADBEEF are unknown and pass.
std::string CheckNvmeCapabilities(const NvmeCtrlLimits& limits);

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_NVME_CAPABILITIES_H_
