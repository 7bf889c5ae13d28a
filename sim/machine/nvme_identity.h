// What an NVMe SSD of the machine reports about itself: Identify Controller,
// Identify Namespace (namespace 1) and the SMART / health information log,
// built from its "nvme" entry in machine.json. Every key is optional:
//
//   "model", "serial", "firmware"          identity strings (blank padded)
//   "nqn"                                  SUBNQN as stored (empty: none)
//   "pci_vendor", "pci_subsystem_vendor"   VID and SSVID (default 0x7E57)
//   "version"                              VER: a number, or "major.minor[.ter]"
//   "capacity_bytes", "lba_shift"          namespace 1 size and LBA format
//   "volatile_write_cache"                 VWC present (default true)
//   "namespaces"                           NN (default 1)
//   "oacs", "oncs", "dlfeat"               optional command support bytes
//   "smart": {"temperature_k", "available_spare", "percentage_used",
//             "critical_warning"}          health log values
//
// The inbox NVMe driver answers its protocol queries from these pages, and
// the register model of the SSD can serve the same pages to its own
// controller.

#ifndef TOLVA_SIM_MACHINE_NVME_IDENTITY_H_
#define TOLVA_SIM_MACHINE_NVME_IDENTITY_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

inline constexpr size_t kNvmeIdentifyBytes = 4096;
inline constexpr size_t kNvmeSmartLogBytes = 512;

std::vector<uint8_t> NvmeIdentifyController(const nlohmann::json& entry);
std::vector<uint8_t> NvmeIdentifyNamespace(const nlohmann::json& entry);
std::vector<uint8_t> NvmeSmartLog(const nlohmann::json& entry);
uint64_t NvmeCapacityBytes(const nlohmann::json& entry);

// The "nvme" entry of the controller `instance_id`, if the machine has one.
std::optional<nlohmann::json> FindNvmeEntry(const nlohmann::json& state,
                                            std::string_view instance_id);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_NVME_IDENTITY_H_
