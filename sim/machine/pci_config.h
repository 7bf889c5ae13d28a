// Configuration space of the simulated PCI functions: 4 KiB per function in a
// file of the machine folder, read and written in place so that every process
// sees one register file.

#ifndef TOLVA_SIM_MACHINE_PCI_CONFIG_H_
#define TOLVA_SIM_MACHINE_PCI_CONFIG_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace sim {

constexpr size_t kPciConfigSize = 4096;

// Reads 1, 2 or 4 bytes at `offset`; nullopt when the file is missing or the
// access leaves the space.
std::optional<uint32_t> ReadPciConfig(const std::filesystem::path& file, uint32_t offset,
                                      int width);
// Writes the low `width` bytes of `value`; false on failure.
bool WritePciConfig(const std::filesystem::path& file, uint32_t offset, int width, uint32_t value);

// A configuration space under construction (machine creation, fixtures).
class PciConfigImage {
 public:
  PciConfigImage();
  void Put8(uint32_t offset, uint8_t v) { bytes_[offset] = v; }
  void Put16(uint32_t offset, uint16_t v);
  void Put32(uint32_t offset, uint32_t v);
  // Links a standard capability into the list (the pointer at 0x34 and the
  // status bit), in the order of the calls; returns its offset.
  uint32_t AddCapability(uint8_t id, uint32_t offset);
  // Links an extended capability (from 0x100 on).
  void AddExtendedCapability(uint16_t id, uint8_t version, uint32_t offset);
  bool Write(const std::filesystem::path& file) const;

 private:
  std::array<uint8_t, kPciConfigSize> bytes_{};
  uint32_t last_cap_ = 0;
  uint32_t last_ext_ = 0;
};

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_PCI_CONFIG_H_
