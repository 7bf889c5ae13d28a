// Where the simulated NVMe SSD puts things in its BAR0 and configuration
// space: shared by the machine builder, which writes the configuration space
// of a new SSD, and the SSD model, which serves it.

#ifndef TOLVA_SIM_MACHINE_NVME_LAYOUT_H_
#define TOLVA_SIM_MACHINE_NVME_LAYOUT_H_

#include <cstdint>

namespace sim {

inline constexpr uint32_t kBar0Bytes = 0x4000;
// MSI-X table (16 bytes per vector) and pending-bit array, both in BAR0.
inline constexpr uint32_t kMsixTableOffset = 0x3000;
inline constexpr uint32_t kMsixPbaOffset = 0x3800;
inline constexpr uint32_t kMsixVectors = 64;
// Capabilities in configuration space.
inline constexpr uint32_t kPmCapOffset = 0x40;
inline constexpr uint32_t kMsixCapOffset = 0x50;
inline constexpr uint32_t kPcieCapOffset = 0x70;

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_NVME_LAYOUT_H_
