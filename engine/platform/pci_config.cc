/*
 * Reads and writes PCI configuration space by control requests on a kernel channel, walks both
 * capability lists, and turns device addresses into text and back. An address packs the domain
 * from bit 24, the bus from bit 16, the device from bit 8 and the function from bit 0. A failed
 * read yields all ones, which the two list walks take as "not found".
 */
#include "engine/platform/pci_config.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Input record of both control requests. Its 24 bytes have no padding (8 + 4 + 4 + 8), so field
// order and widths are part of the interface with the driver.
struct AccessRecord {
  uint64_t address;
  uint32_t offset;
  uint32_t value;
  uint64_t width;
};
static_assert(sizeof(AccessRecord) == 24);

std::string AddressText(PciAddress a) {
  return bdf_to_string(static_cast<uint32_t>(a >> 24) & 0x1FFFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                       a & 0xFF);
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 2 gives
// 0xFFFF.
uint32_t AllOnes(uint32_t width) {
  return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

}  // namespace

uint32_t PciConfigSpace::__pci_config_read(uint32_t offset, uint32_t width) const {
  void* handle = channel_ ? channel_->native() : nullptr;
  if (!handle) {
    spdlog::warn("{}: Failed to get tolva handle", "__pci_config_read");
    return AllOnes(width);
  }
  AccessRecord r{address_, offset, 0, width};
  uint32_t value = 0, error = 0;
  if (!SendControlRequest(handle, IOCTL_PCI_CONFIG_READ, &r, sizeof(r), &value, 4, &error)) {
    spdlog::debug("Failed to read pci config of {}, error = {}", AddressText(address_), error);
    return AllOnes(width);
  }
  // The reply buffer is 4 bytes whatever the width, so bits beyond the requested width are
  // dropped.
  return value & AllOnes(width);
}

int PciConfigSpace::__pci_config_write(uint32_t offset, uint32_t value, uint32_t width) const {
  void* handle = channel_ ? channel_->native() : nullptr;
  if (!handle) {
    spdlog::warn("{}: Failed to get tolva handle", "__pci_config_write");
    return -2;
  }
  AccessRecord r{address_, offset, value & AllOnes(width), width};
  uint32_t error = 0;
  if (!SendControlRequest(handle, IOCTL_PCI_CONFIG_WRITE, &r, sizeof(r), nullptr, 0, &error)) {
    spdlog::warn("Failed to write pci config.");
    return -5;
  }
  return 0;
}

uint32_t PciConfigSpace::find_capability(uint8_t id) const {
  // Bit 4 of the status register says whether the device has a capability list at all.
  if (!(read16(0x06) & 0x10)) return 0xFFFFFFFF;
  uint32_t ptr = read8(0x34);
  if (ptr <= 3) return 0xFFFFFFFF;
  // Counts visits per offset, so a list that links back to itself ends the walk. Masked offsets
  // stay at or below 0xFC, within the 256 entries.
  std::vector<int> visits(256, 0);
  for (uint32_t off = ptr & ~3u;;) {
    uint8_t cap = read8(off);
    uint8_t next = read8(off + 1);
    if (visits[off]++ || cap == 0xFF) return 0xFFFFFFFF;
    if (cap == id) return off;
    if (next <= 3) return 0xFFFFFFFF;
    off = next & ~3u;
  }
}

uint32_t PciConfigSpace::find_ext_capability(uint16_t id) const {
  // Extended space from 0x100 exists only on PCI Express devices, which carry capability 0x10.
  if (find_capability(0x10) == 0xFFFFFFFF) return 0xFFFFFFFF;
  std::vector<int> visits(4096, 0);
  for (uint32_t off = 0x100;;) {
    uint32_t header = read32(off);
    if (header == 0 || header == 0xFFFFFFFF || visits[off]++) return 0xFFFFFFFF;
    if ((header & 0xFFFF) == id) return off;
    // The next offset is in the top 12 bits, so a header below 0x400000 points below 4 and ends
    // the list. For 0x14820001 the next offset is 0x148.
    if (header < 0x400000) return 0xFFFFFFFF;
    off = (header >> 20) & 0xFFC;
  }
}

std::string bdf_to_string(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
  char text[32];
  snprintf(text, sizeof(text), "%.4x:%.2x:%.2x.%.1x", domain, bus, device, function);
  return text;
}

// "PCI" and then three or four runs of digits, each after a run of other characters and the
// text ending in the last: with four, the first is the domain. A location text comes from the
// device's properties: a run too long for 64 bits gives address 0 like any other text that does
// not parse.
PciAddress parse_pci_location(const std::string& text) {
  std::string_view rest(text);
  if (!rest.starts_with("PCI")) return 0;
  rest.remove_prefix(3);
  // "PCI bus 3, device 0, function 1" gets an empty domain run and becomes 0x30001, while
  // "PCI3:0:1" stays at three runs and gives 0.
  bool starts_with_digit = !rest.empty() && IsDigit(rest.front());
  std::vector<std::string_view> runs;
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && !IsDigit(rest[start])) ++start;
    if (start == rest.size()) return 0;  // ends in something other than a digit
    size_t end = start;
    while (end < rest.size() && IsDigit(rest[end])) ++end;
    runs.push_back(rest.substr(start, end - start));
    // Nineteen digits always fit in 64 bits, so stoull below cannot throw for overflow.
    if (runs.size() > 4 || runs.back().size() > 19) return 0;
    rest.remove_prefix(end);
  }
  // Without a domain the bus needs characters before it.
  if (runs.size() == 3 && !starts_with_digit) runs.insert(runs.begin(), std::string_view());
  if (runs.size() != 4) return 0;
  auto num = [&](size_t i) { return runs[i].empty() ? 0ull : std::stoull(std::string(runs[i])); };
  return ((num(0) & 0x1FFFF) << 24) | ((num(1) & 0xFF) << 16) | ((num(2) & 0xFF) << 8) |
         (num(3) & 0xFF);
}

int get_cpu_sku(const KernelChannel& channel, std::string* text) {
  PciConfigSpace space((uint64_t{0xFF} << 16) | (uint64_t{0x1E} << 8) | 3, channel);
  // Any value other than 0xC0 and 0x40 ends as "none", the 0xFF of a failed read included, and the
  // function still returns 0.
  uint8_t v = space.read8(0x94);
  *text = v == 0xC0 ? "xcc" : v == 0x40 ? "mcc" : "none";
  return 0;
}
