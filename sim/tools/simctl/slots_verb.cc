// simctl slots: each PCI Express port that has a slot, with its indicators as
// a person at the server would see them, and its NPEM control when it has one.

#include <cstdio>
#include <optional>
#include <string>

#include "sim/machine/machine.h"
#include "sim/machine/pci_config.h"
#include "sim/tools/simctl/verb.h"

namespace sim::simctl {
namespace {

// Slot Control indicator encoding: 01b on, 10b blink, 11b off.
const char* Indicator(uint32_t bits) {
  // Only the low two bits count, so a caller can shift the whole register down to a field without
  // masking it.
  switch (bits & 3) {
    case 1:
      return "on";
    case 2:
      return "blink";
    case 3:
      return "off";
    default:
      return "reserved";
  }
}

// Walks the list of standard capabilities: the byte at 0x34 points to the first one, and each
// holds its id at offset 0 and the pointer to the next at offset 1. A pointer below 0x40 would lie
// in the standard header and ends the list, as does a failed read.
std::optional<uint32_t> FindCapability(const std::filesystem::path& file, uint8_t id) {
  std::optional<uint32_t> at = ReadPciConfig(file, 0x34, 1);
  // 48 is the number of 4-byte steps between 0x40 and 0x100, so a full list fits while one that
  // loops back on itself still ends.
  for (int guard = 0; at && *at >= 0x40 && guard < 48; ++guard) {
    std::optional<uint32_t> cap = ReadPciConfig(file, *at, 1);
    if (cap && *cap == id) return at;
    at = ReadPciConfig(file, *at + 1, 1);
  }
  return std::nullopt;
}

// Walks the extended capabilities, which start at 0x100. A header has the id in its low 16 bits
// and the offset of the next one in its top 12 bits: 0x20010029 is id 0x29 with the next at 0x200.
std::optional<uint32_t> FindExtendedCapability(const std::filesystem::path& file, uint16_t id) {
  uint32_t at = 0x100;
  // 480 is (4096 - 256) / 8, which bounds the walk if the offsets form a loop.
  for (int guard = 0; at >= 0x100 && at < kPciConfigSize && guard < 480; ++guard) {
    std::optional<uint32_t> header = ReadPciConfig(file, at, 4);
    // A header of zeros at 0x100 is how a device shows that it has no extended capabilities.
    if (!header || *header == 0) return std::nullopt;
    if ((*header & 0xFFFF) == id) return at;
    at = *header >> 20;
  }
  return std::nullopt;
}

// Bit 0 is the enable bit and the table names some of the others; a set bit without a name shows
// up only in the hex value. For example, 0x09 gives "npem 0x09 enabled locate".
std::string NpemText(uint32_t control) {
  static const std::pair<uint32_t, const char*> kBits[] = {{1u << 2, "ok"},
                                                           {1u << 3, "locate"},
                                                           {1u << 4, "fail"},
                                                           {1u << 5, "rebuild"},
                                                           {1u << 7, "hotspare"}};
  // The mask keeps the value to two hex digits, so the text takes 5 bytes with its terminator.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", control & 0xFF);
  std::string text = std::string("npem ") + hex + ((control & 1) ? " enabled" : " disabled");
  for (const auto& [bit, name] : kBits) {
    if (control & bit) text += std::string(" ") + name;
  }
  return text;
}

int Slots(const Args&, std::ostream& out, std::ostream&) {
  Machine& m = OpenMachine();
  for (const Device& d : m.Devices()) {
    if (!d.pci || d.kind != "pci_port") continue;
    std::filesystem::path file = m.HostPath(d.pci->config_file);
    std::optional<uint32_t> pcie = FindCapability(file, 0x10);
    if (!pcie) continue;
    // Offsets 0x14 and 0x18 in the PCI Express capability are Slot Capabilities and Slot Control.
    std::optional<uint32_t> caps = ReadPciConfig(file, *pcie + 0x14, 4);
    std::optional<uint32_t> control = ReadPciConfig(file, *pcie + 0x18, 2);
    std::optional<uint32_t> npem = FindExtendedCapability(file, 0x29);
    // Bit 3 tells that the slot has an attention indicator and bit 4 a power indicator. Each is
    // printed only if present, since its control field means nothing otherwise.
    bool indicators = caps && (*caps & 0x18) != 0;
    if (!indicators && !npem) continue;
    out << d.pci->Text();
    if (d.pci->slot >= 0) out << "  slot " << d.pci->slot;
    if (caps && control) {
      if (*caps & 0x10) out << "  power " << Indicator(*control >> 8);
      if (*caps & 0x08) out << "  attention " << Indicator(*control >> 6);
    }
    if (npem) {
      std::optional<uint32_t> capable = ReadPciConfig(file, *npem + 4, 1);
      std::optional<uint32_t> npem_control = ReadPciConfig(file, *npem + 8, 1);
      // Bit 0 of the NPEM capability register tells whether the port supports NPEM at all; having
      // the structure is not enough.
      if (capable && (*capable & 1) && npem_control) out << "  " << NpemText(*npem_control);
    }
    out << "\n";
  }
  return 0;
}

// Nothing refers to this object by name; the verb exists because its constructor adds it to the
// table.
const Registration kSlots({"slots",
                           "show the drive-slot indicators of the PCI Express ports",
                           "simctl slots",
                           {},
                           Slots});

}  // namespace
}  // namespace sim::simctl
