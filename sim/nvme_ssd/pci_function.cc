/*
 * Reads BAR0's address out of a configuration space file, then rewrites the MSI-X and PCI Express
 * capability fields where those capabilities exist. A failed access throws, and writes made before
 * it stay in the file.
 */
#include "sim/nvme_ssd/pci_function.h"

#include <stdexcept>

#include "sim/machine/nvme_layout.h"
#include "sim/machine/pci_config.h"

namespace sim {
namespace {

constexpr uint8_t kCapPcie = 0x10;
constexpr uint8_t kCapMsix = 0x11;

uint32_t Read(const std::filesystem::path& file, uint32_t offset, int width) {
  auto v = ReadPciConfig(file, offset, width);
  if (!v) throw std::runtime_error("cannot read configuration space " + file.string());
  return *v;
}

void Write(const std::filesystem::path& file, uint32_t offset, int width, uint32_t value) {
  if (!WritePciConfig(file, offset, width, value))
    throw std::runtime_error("cannot write configuration space " + file.string());
}

// Offset of capability `id`, walking the list from 0x34; 0 when absent.
uint32_t FindCapability(const std::filesystem::path& file, uint8_t id) {
  // Bit 4 of the status register tells whether there is a capability list at all.
  if (!(Read(file, 0x06, 2) & 0x10)) return 0;
  uint32_t at = Read(file, 0x34, 1) & 0xFC;
  // The 192 bytes from 0x40 to 0xFF hold at most 48 four-byte slots, so the limit ends a list that
  // loops.
  for (int hops = 0; at >= 0x40 && hops < 48; ++hops) {
    uint32_t header = Read(file, at, 2);
    if ((header & 0xFF) == id) return at;
    at = (header >> 8) & 0xFC;
  }
  return 0;
}

}  // namespace

void PrepareNvmePciFunction(const std::filesystem::path& file, NvmeSsdConfig* config) {
  uint32_t bar_low = Read(file, 0x10, 4);
  uint64_t bar = bar_low & ~0xFu;
  // Type bits 10 mark a 64-bit BAR, whose upper half is in the next register.
  if ((bar_low & 0x6) == 0x4) bar |= uint64_t{Read(file, 0x14, 4)} << 32;
  config->bar0_address = bar;

  if (uint32_t msix = FindCapability(file, kCapMsix)) {
    // Keep the enable and function-mask bits the host may have set.
    uint32_t control = Read(file, msix + 2, 2);
    // The size field holds the number of vectors minus one.
    Write(file, msix + 2, 2, (control & 0xC000) | (kMsixVectors - 1));
    Write(file, msix + 4, 4, kMsixTableOffset);  // BAR0 (BIR 0)
    Write(file, msix + 8, 4, kMsixPbaOffset);
  }
  if (uint32_t pcie = FindCapability(file, kCapPcie)) {
    // 256-byte payloads, function-level reset.
    Write(file, pcie + 4, 4, 0x1 | 1u << 28);
  }
}

}  // namespace sim
