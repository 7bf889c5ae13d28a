// What one simulated SSD is: identity, namespace geometry, limits and where
// its data lives. Machines keep it in the "nvme" entries of machine.json;
// every key is optional and takes the default below, so machines written
// before a key existed keep working.
//
//   "model", "serial", "firmware", "nqn"     identity strings
//   "capacity_bytes", "lba_shift" (9 or 12)  namespace 1 size and LBA format
//   "backing"                                sparse file, relative to the folder
//   "version" ("1.4")                        VS register, "major.minor[.tertiary]"
//   "mdts", "max_queue_entries", "max_io_queues", "doorbell_stride" (CAP.DSTRD),
//   "ready_timeout_ms", "volatile_write_cache", "security", "dmrl", "dmrsl"

#ifndef TOLVA_SIM_NVME_SSD_NVME_SSD_CONFIG_H_
#define TOLVA_SIM_NVME_SSD_NVME_SSD_CONFIG_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

struct NvmeSsdConfig {
  std::string instance_id;  // the machine's device; empty for a free-standing SSD
  std::string model = "Simulated NVMe SSD";
  std::string serial = "SIM00000000000000000";
  std::string firmware = "1.0";
  std::string nqn;  // empty: the NVMe fallback form built from vendor, serial and model
  uint16_t pci_vendor = 0x7E57;
  uint16_t pci_subsystem_vendor = 0x7E57;
  uint64_t capacity_bytes = uint64_t{1} << 30;
  int lba_shift = 9;
  std::filesystem::path backing;      // empty: a null store (reads give zeros, writes vanish)
  uint32_t version = 0x00010400;      // VS: major << 16 | minor << 8 | tertiary
  uint8_t mdts = 5;                   // maximum transfer 2^mdts pages; 0 for no limit
  uint32_t max_queue_entries = 1024;  // CAP.MQES + 1, for every queue
  uint16_t max_io_queues = 128;       // most I/O queue pairs the controller grants
  uint8_t doorbell_stride = 0;        // CAP.DSTRD: doorbells 4 << n bytes apart
  uint32_t ready_timeout_ms = 30000;  // CAP.TO, in 500 ms units in the register
  bool volatile_write_cache = true;
  bool security = true;                // Security Send / Receive supported
  uint8_t dmrl = 0;                    // Dataset Management ranges per command (0: no limit)
  uint32_t dmrsl = 0;                  // blocks per range (0: no limit)
  uint64_t bar0_address = 0xF0000000;  // bus address of BAR0
  std::filesystem::path pci_config;    // configuration space file; empty for none
  int numa_node = -1;

  uint64_t block_size() const { return uint64_t{1} << lba_shift; }
  uint64_t blocks() const { return capacity_bytes >> lba_shift; }
};

// Reads a machine.json "nvme" entry; paths are taken relative to `folder`.
// Throws std::invalid_argument for values the model cannot serve.
NvmeSsdConfig NvmeSsdConfigFromJson(const nlohmann::json& entry,
                                    const std::filesystem::path& folder);

// Throws std::invalid_argument when `config` is outside what the model serves.
void ValidateNvmeSsdConfig(const NvmeSsdConfig& config);

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_NVME_SSD_CONFIG_H_
