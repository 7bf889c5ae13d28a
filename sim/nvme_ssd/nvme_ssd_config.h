// What one simulated SSD is: its identity (the keys of NvmeIdentity, shared
// with the inbox driver's view of the same SSD), limits and where its data
// lives. Machines keep it in the "nvme" entries of machine.json; every key is
// optional and takes the default below, so machines written before a key
// existed keep working. Beside the identity keys:
//
//   "backing"                                sparse file, relative to the folder
//   "max_queue_entries", "max_io_queues", "doorbell_stride" (CAP.DSTRD),
//   "ready_timeout_ms", "numa_node"
//   "opal"                                   the SSD is an Opal drive (opal_config.h)

#ifndef TOLVA_SIM_NVME_SSD_NVME_SSD_CONFIG_H_
#define TOLVA_SIM_NVME_SSD_NVME_SSD_CONFIG_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/machine/nvme_identity.h"
#include "sim/nvme_ssd/opal_config.h"

namespace sim {

inline constexpr uint32_t kNamespaceId = 1;             // the SSD's one namespace
inline constexpr uint32_t kBroadcastNsid = 0xFFFFFFFF;  // every namespace

struct NvmeSsdConfig : NvmeIdentity {
  std::string instance_id;             // the machine's device; empty for a free-standing SSD
  std::filesystem::path backing;       // empty: a null store (reads give zeros, writes vanish)
  uint32_t max_queue_entries = 1024;   // CAP.MQES + 1, for every queue
  uint16_t max_io_queues = 128;        // most I/O queue pairs the controller grants
  uint8_t doorbell_stride = 0;         // CAP.DSTRD: doorbells 4 << n bytes apart
  uint32_t ready_timeout_ms = 30000;   // CAP.TO, in 500 ms units in the register
  uint64_t bar0_address = 0xF0000000;  // bus address of BAR0
  std::filesystem::path pci_config;    // configuration space file; empty for none
  int numa_node = -1;
  std::optional<OpalConfig> opal;  // none: no Opal drive
};

// Reads a machine.json "nvme" entry; paths are taken relative to `folder`.
// Throws std::invalid_argument for values the model cannot serve.
NvmeSsdConfig NvmeSsdConfigFromJson(const nlohmann::json& entry,
                                    const std::filesystem::path& folder);

// Throws std::invalid_argument when `config` is outside what the model serves.
void ValidateNvmeSsdConfig(const NvmeSsdConfig& config);

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_NVME_SSD_CONFIG_H_
