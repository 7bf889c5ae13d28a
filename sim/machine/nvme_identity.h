// What an NVMe SSD of the machine reports about itself: Identify Controller,
// Identify Namespace (namespace 1), its descriptors, the NVM command-set
// controller data and the SMART / health information log. One builder serves
// both views of an SSD: the inbox NVMe driver, which answers Windows'
// protocol queries from these pages, and the register model of the SSD,
// which serves them to its own controller's Identify and Get Log Page. Both
// read the SSD's "nvme" entry in machine.json, where every key is optional:
//
//   "model", "serial", "firmware"          identity strings (blank padded)
//   "nqn"                                  SUBNQN; empty or absent: the NVMe
//                                          fallback built from the vendor
//                                          ids, serial and model (from 1.2.1
//                                          on; older controllers report none)
//   "pci_vendor", "pci_subsystem_vendor"   VID and SSVID (default 0x7E57)
//   "version"                              VER: a number, or "major.minor[.ter]"
//   "capacity_bytes", "lba_shift" (9, 12)  namespace 1 size and LBA format
//   "mdts"                                 maximum transfer 2^mdts pages (0: none)
//   "namespaces"                           NN (default 1)
//   "volatile_write_cache"                 VWC present (default true)
//   "security"                             Security Send / Receive (default true)
//   "oacs", "oncs", "dlfeat"               override the optional-command bytes;
//                                          by default they say what the model
//                                          serves: OACS security, ONCS dataset
//                                          management and timestamp, DLFEAT
//                                          deallocated blocks read zero
//   "dmrl", "dmrsl"                        dataset management limits (0: none)
//   "smart": {"critical_warning", "temperature_k", "available_spare",
//             "spare_threshold", "percentage_used"}   health log values

#ifndef TOLVA_SIM_MACHINE_NVME_IDENTITY_H_
#define TOLVA_SIM_MACHINE_NVME_IDENTITY_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

inline constexpr size_t kNvmeIdentifyBytes = 4096;
inline constexpr size_t kNvmeSmartLogBytes = 512;

struct NvmeIdentity {
  std::string model = "Simulated NVMe SSD";
  std::string serial = "SIM00000000000000000";
  std::string firmware = "1.0";
  std::string nqn;  // empty: the NVMe fallback form (see above)
  uint16_t pci_vendor = 0x7E57;
  uint16_t pci_subsystem_vendor = 0x7E57;
  uint32_t version = 0x00010400;  // VS: major << 16 | minor << 8 | tertiary
  uint64_t capacity_bytes = uint64_t{1} << 30;
  int lba_shift = 9;
  uint8_t mdts = 5;
  uint32_t namespaces = 1;
  bool volatile_write_cache = true;
  bool security = true;
  std::optional<uint16_t> oacs;  // none: from `security`
  uint16_t oncs = 0x0044;        // dataset management, timestamp
  uint8_t dlfeat = 0x01;         // deallocated blocks read as zeros
  uint8_t dmrl = 0;              // dataset management ranges per command
  uint32_t dmrsl = 0;            // blocks per range
  struct Smart {
    uint8_t critical_warning = 0;
    uint16_t temperature_k = 273 + 37;
    uint8_t available_spare = 100;
    uint8_t spare_threshold = 10;
    uint8_t percentage_used = 0;
  } smart;

  uint64_t block_size() const { return uint64_t{1} << lba_shift; }
  uint64_t blocks() const { return capacity_bytes >> lba_shift; }
};

// What a running SSD has counted since it started, for the SMART log.
struct NvmeSmartCounters {
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  uint64_t read_commands = 0;
  uint64_t write_commands = 0;
  uint64_t power_on_minutes = 0;
  uint64_t media_errors = 0;
  uint64_t error_log_entries = 0;
};

// Reads the identity keys of an "nvme" entry into `identity`, keeping its
// values for absent keys. Throws std::invalid_argument for a version text
// that is not major.minor[.tertiary].
void ReadNvmeIdentity(const nlohmann::json& entry, NvmeIdentity* identity);
NvmeIdentity NvmeIdentityFromJson(const nlohmann::json& entry);
// The vendor and subsystem vendor ids of the SSD's PCI configuration space
// (`config_file`, when it can be read), for the ids `entry` does not name:
// Identify reports what the function's configuration space says unless a
// fixture asks for other ids.
void ReadNvmePciIds(const std::filesystem::path& config_file, const nlohmann::json& entry,
                    NvmeIdentity* identity);

// SUBNQN as the controller reports it: the configured one, else (from NVMe
// 1.2.1 on) "nqn.2014.08.org.nvmexpress:" with the vendor ids as hex and the
// blank-padded serial and model.
std::string NvmeSubsystemNqn(const NvmeIdentity& identity);

std::vector<uint8_t> NvmeIdentifyController(const NvmeIdentity& identity);
std::vector<uint8_t> NvmeIdentifyNamespace(const NvmeIdentity& identity);
std::vector<uint8_t> NvmeNamespaceDescriptors(const NvmeIdentity& identity);
std::vector<uint8_t> NvmeCommandSetController(const NvmeIdentity& identity);
std::vector<uint8_t> NvmeSmartLog(const NvmeIdentity& identity,
                                  const NvmeSmartCounters& counters = {});

// Namespace 1's size as an "nvme" entry gives it.
uint64_t NvmeCapacityBytes(const nlohmann::json& entry);

// The "nvme" entry of the controller `instance_id`, if the machine has one.
std::optional<nlohmann::json> FindNvmeEntry(const nlohmann::json& state,
                                            std::string_view instance_id);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_NVME_IDENTITY_H_
