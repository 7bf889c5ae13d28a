// The Identify data structures of the SSD, built from its configuration.

#ifndef TOLVA_SIM_NVME_SSD_IDENTIFY_DATA_H_
#define TOLVA_SIM_NVME_SSD_IDENTIFY_DATA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sim/nvme_ssd/nvme_ssd_config.h"

namespace sim {

inline constexpr uint32_t kIdentifyBytes = 4096;
inline constexpr uint32_t kNamespaceId = 1;  // the SSD's one namespace

// The subsystem NQN: the configured one, or the NVMe fallback form built from
// the PCI vendor ids, serial and model.
std::string SubsystemNqn(const NvmeSsdConfig& config);

std::vector<uint8_t> IdentifyController(const NvmeSsdConfig& config);
std::vector<uint8_t> IdentifyNamespace(const NvmeSsdConfig& config);
std::vector<uint8_t> IdentifyNamespaceDescriptors(const NvmeSsdConfig& config);
std::vector<uint8_t> IdentifyCommandSetController(const NvmeSsdConfig& config);

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_IDENTIFY_DATA_H_
