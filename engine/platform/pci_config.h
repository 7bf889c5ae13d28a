// PCI configuration access through the kernel channel.

#ifndef TOLVA_ENGINE_PLATFORM_PCI_CONFIG_H_
#define TOLVA_ENGINE_PLATFORM_PCI_CONFIG_H_

#include <cstdint>
#include <string>

#include "engine/platform/kernel_requests.h"

// Packed as the function in the low byte, then device and bus a byte each, with the
// 17-bit domain above them from bit 24.
using PciAddress = uint64_t;

class PciConfigSpace {
 public:
  PciConfigSpace(PciAddress address, KernelChannel channel)
      : address_(address), channel_(std::move(channel)) {}
  // All ones of the width on any failure.
  uint8_t read8(uint32_t offset) const {
    return static_cast<uint8_t>(__pci_config_read(offset, 1));
  }
  uint16_t read16(uint32_t offset) const {
    return static_cast<uint16_t>(__pci_config_read(offset, 2));
  }
  uint32_t read32(uint32_t offset) const { return __pci_config_read(offset, 4); }
  // 0, -5 when the request fails, -2 without a channel.
  int write8(uint32_t offset, uint8_t v) const { return __pci_config_write(offset, v, 1); }
  int write16(uint32_t offset, uint16_t v) const { return __pci_config_write(offset, v, 2); }
  int write32(uint32_t offset, uint32_t v) const { return __pci_config_write(offset, v, 4); }
  uint32_t find_capability(uint8_t id) const;
  uint32_t find_ext_capability(uint16_t id) const;
  PciAddress address() const { return address_; }

 private:
  uint32_t __pci_config_read(uint32_t offset, uint32_t width) const;
  int __pci_config_write(uint32_t offset, uint32_t value, uint32_t width) const;

  PciAddress address_;
  KernelChannel channel_;
};

std::string bdf_to_string(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function);
PciAddress parse_pci_location(const std::string& text);
int get_cpu_sku(const KernelChannel& channel, std::string* text);

#endif  // TOLVA_ENGINE_PLATFORM_PCI_CONFIG_H_
