// Builds the contents of a new machine folder: the device tree of a server
// with PCIe slots, NVMe SSDs, GPUs and the product's drivers, the sparse
// backing files and configuration spaces, and the registry's first values.

#ifndef TOLVA_SIM_MACHINE_MACHINE_BUILDER_H_
#define TOLVA_SIM_MACHINE_MACHINE_BUILDER_H_

#include <filesystem>

#include <nlohmann/json.hpp>

namespace sim {

struct MachineSpec;
class Registry;

// Well-known GUIDs of the device tree, in registry form.
inline constexpr const char* kClassScsiAdapter = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kClassDiskDrive = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kClassSystem = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kClassDisplay = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kInterfaceStoragePort = "{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}";
inline constexpr const char* kInterfaceDisk = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

// Service and description of the inbox NVMe driver.
inline constexpr const char* kInboxNvmeService = "stornvme";
inline constexpr const char* kInboxNvmeDescription = "Standard NVM Express Controller";

// The empty machine document: no devices, one NUMA node.
nlohmann::json EmptyMachineState();

// Fills `state` (from EmptyMachineState) and the files of `folder` for `spec`.
void BuildMachine(const std::filesystem::path& folder, const MachineSpec& spec,
                  nlohmann::json& state);

// The registry values every machine starts with.
void SeedRegistry(Registry& registry);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_MACHINE_BUILDER_H_
