/*
 * Translates LED patterns and states into register values and writes them to a port's
 * configuration space. A slot is first probed, which either marks it as NPEM and records its
 * control offset or checks for both indicators; the indicator offsets and masks are loaded in a
 * separate step, which must come before write_pair_state. Both kinds of write end in
 * write_led_register, which merges the new bits into the old value and logs failures without
 * returning them. The slot record carries the results from one step to the next, and nothing is
 * kept here between calls.
 */
#include "engine/platform/led_registers.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace tolva {
namespace {

constexpr uint8_t kPcieCapability = 0x10;
constexpr uint16_t kNpemCapability = 0x29;
constexpr uint32_t kNotFound = 0xFFFFFFFF;

const char* WidthName(int width) {
  return width == 1 ? "byte" : width == 2 ? "word" : "long";
}

}  // namespace

const char* led_pattern_to_string(tvapi::LedPattern pattern) {
  switch (pattern) {
    case tvapi::LP_NORMAL:
      return "normal";
    case tvapi::LP_FAILURE:
      return "failure";
    case tvapi::LP_REBUILD:
      return "rebuild";
    case tvapi::LP_LOCATE:
      return "locate";
    case tvapi::LP_HOTSPARE:
      return "hotspare";
    case tvapi::LP_MISSING:
      return "missing";
    default:
      return "unknown";
  }
}

// The two-bit Slot Control codes: 1 on, 2 blink, 3 off. Zero is no valid state, so off has to be
// written as 3.
LedStateValues builtin_power_values() {
  return {{tvapi::LS_OFF, 3}, {tvapi::LS_ON, 1}, {tvapi::LS_BLINK, 2}};
}

// The same codes moved up to bits 6 and 7: 1 << 6 is 0x40, 2 << 6 is 0x80 and 3 << 6 is 0xC0.
LedStateValues builtin_attention_values() {
  return {{tvapi::LS_OFF, 0xC0}, {tvapi::LS_ON, 0x40}, {tvapi::LS_BLINK, 0x80}};
}

// For example 0x41 against mask 0xC0 leaves 0x01 and does not fit, while 0x80 leaves nothing and
// does.
bool indicator_value_fits(uint32_t value, uint32_t mask) {
  return (value & ~mask) == 0;
}

// Bit 0 enables NPEM and is set in each value; the other bit picks the indication, such as 0x04
// for OK or 0x10 for failure. Clearing bit 0 would switch the port's NPEM control off.
uint8_t npem_pattern_byte(tvapi::LedPattern pattern) {
  switch (pattern) {
    case tvapi::LP_NORMAL:
      return 0x05;
    case tvapi::LP_FAILURE:
      return 0x11;
    case tvapi::LP_REBUILD:
      return 0x21;
    case tvapi::LP_LOCATE:
      return 0x09;
    case tvapi::LP_HOTSPARE:
      return 0x81;
    default:
      return 0x01;  // missing: enabled, nothing lit
  }
}

// Normal and missing give the same code, so the controller cannot tell them apart; a pattern
// outside the list gives 0.
uint16_t ipmi_drive_state_code(tvapi::LedPattern pattern) {
  switch (pattern) {
    case tvapi::LP_NORMAL:
      return 2;
    case tvapi::LP_FAILURE:
      return 34;
    case tvapi::LP_REBUILD:
      return 18;
    case tvapi::LP_LOCATE:
      return 10;
    case tvapi::LP_HOTSPARE:
      return 6;
    case tvapi::LP_MISSING:
      return 2;
    default:
      return 0;
  }
}

// The key holds the function in the low byte, then device, bus and, from bit 24, the domain. The
// domain mask is 17 bits wide so that 0x10000 survives: key 0x10000400302 gives 10000:40:03.2.
std::string slot_key_text(PciAddress key) {
  return bdf_to_string(static_cast<uint32_t>(key >> 24) & 0x1FFFF, (key >> 16) & 0xFF,
                       (key >> 8) & 0xFF, key & 0xFF);
}

bool probe_led_support(const PciConfigSpace& space, bool bmc_lit, LedSlot* slot) {
  // Returns before any register is read and leaves the slot record as it was, so this holds even
  // for a port that does not answer.
  if (bmc_lit) return true;
  uint32_t pcie = space.find_capability(kPcieCapability);
  if (pcie == kNotFound) return false;
  uint32_t npem = space.find_ext_capability(kNpemCapability);
  // An NPEM capability without its capable bit does not end the probe; the port can still qualify
  // by its indicators.
  if (npem != kNotFound && (space.read8(npem + 4) & 0x01) != 0) {
    slot->npem = true;
    // The control register lies 8 bytes into the capability. The offset must be stored before the
    // write below, which takes it from the slot.
    slot->npem_offset = static_cast<int32_t>(npem + 8);
    write_npem_pattern(space, *slot, tvapi::LP_NORMAL);
    return true;
  }
  // A failed read is all ones, which reads as both indicators present.
  uint32_t caps = space.read32(pcie + 0x14);
  // Bit 3 stands for the attention indicator and bit 4 for the power indicator. Both are needed,
  // as a pattern is shown by the pair: 0x08 alone is refused.
  return (caps & 0x18) == 0x18;
}

void load_indicator_registers(const PciConfigSpace& space, LedSlot* slot) {
  uint32_t pcie = space.find_capability(kPcieCapability);
  if (pcie == kNotFound) {
    spdlog::warn("Failed to query LED reg of {}", slot_key_text(space.address()));
    return;
  }
  // Slot Control is a 16-bit register at 0x18, low byte first, so power, in bits 8 and 9, is
  // reached through the byte at 0x19. With the capability at 0x70 the offsets are 0x89 and 0x88.
  slot->pwr_offset = static_cast<int32_t>(pcie + 0x19);
  slot->attn_offset = static_cast<int32_t>(pcie + 0x18);
  slot->pwr_mask = kPowerIndicatorMask;
  slot->attn_mask = kAttentionIndicatorMask;
  slot->regs_loaded = true;
  // Ports of the volume-management domains (0x10000 and above) take the
  // standard indicator encoding whatever the configuration says.
  if (((space.address() >> 24) & 0x10000) != 0) slot->builtin_values = true;
}

void write_led_register(const PciConfigSpace& space, uint32_t offset, uint32_t mask, uint32_t value,
                        int width) {
  try {
    uint32_t old = 0;
    uint32_t ones = 0;
    switch (width) {
      case 1:
        old = space.read8(offset), ones = 0xFF;
        break;
      case 2:
        old = space.read16(offset), ones = 0xFFFF;
        break;
      case 4:
        old = space.read32(offset), ones = 0xFFFFFFFF;
        break;
      default:
        spdlog::error("Not a supported width: {}", width);
        return;
    }
    // All ones is what a failed read returns. Merging into it would set the port's other control
    // bits, so nothing is written.
    if (old == ones) {
      spdlog::error("Read PCI configure space error({}): {}", WidthName(width), offset);
      return;
    }
    // Bits outside the indicator belong to other controls of the port (its
    // power among them): they keep their value.
    uint32_t updated = (old & ~mask) | (value & mask);
    // Writes back at the width that was read, so neighbouring bytes are not touched. With old
    // 0x07, mask 0x03 and value 0x02 the byte becomes 0x06 and bit 2 stays set.
    int rc = width == 1   ? space.write8(offset, static_cast<uint8_t>(updated))
             : width == 2 ? space.write16(offset, static_cast<uint16_t>(updated))
                          : space.write32(offset, updated);
    if (rc < 0) spdlog::error("Write PCI configure space error({}): {}", WidthName(width), offset);
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
  }
}

void write_pair_state(const PciConfigSpace& space, const LedSlot& slot, tvapi::LedState power,
                      tvapi::LedState attention, LedStateValues* power_values,
                      LedStateValues* attention_values) {
  uint32_t pwr = 0;
  uint32_t attn = 0;
  if (slot.builtin_values) {
    pwr = builtin_power_values()[power];
    attn = builtin_attention_values()[attention];
  } else {
    // The index operator adds a missing state with value 0, which is why the maps come as pointers
    // that can be changed. The caller must hold whatever lock guards them.
    pwr = (*power_values)[power];
    attn = (*attention_values)[attention];
  }
  write_led_register(space, static_cast<uint32_t>(slot.pwr_offset),
                     static_cast<uint32_t>(slot.pwr_mask), pwr, 1);
  write_led_register(space, static_cast<uint32_t>(slot.attn_offset),
                     static_cast<uint32_t>(slot.attn_mask), attn, 1);
}

void write_npem_pattern(const PciConfigSpace& space, const LedSlot& slot,
                        tvapi::LedPattern pattern) {
  spdlog::debug("Set ({}) LED state with {}", slot_key_text(space.address()),
                led_pattern_to_string(pattern));
  // The full mask replaces the whole byte, so no earlier indication stays lit beside the new one.
  // The byte is still read first, and a failed read still prevents the write.
  write_led_register(space, static_cast<uint32_t>(slot.npem_offset), 0xFF,
                     npem_pattern_byte(pattern), 1);
}

}  // namespace tolva
