// Drive-slot LED registers of a PCI Express port: the power and attention
// indicators of its Slot Control register, or the single pattern byte of its
// native enclosure management (NPEM) control register, and the drive-state
// codes the management controller takes on servers whose slots it lights.

#ifndef TOLVA_ENGINE_PLATFORM_LED_REGISTERS_H_
#define TOLVA_ENGINE_PLATFORM_LED_REGISTERS_H_

#include <cstdint>
#include <map>
#include <string>

#include "engine/platform/pci_config.h"
#include "tolvaapi_public.pb.h"

namespace tolva {

constexpr uint32_t kPowerIndicatorMask = 0x03;      // Slot Control high byte
constexpr uint32_t kAttentionIndicatorMask = 0xC0;  // Slot Control low byte

// One registered slot.
struct LedSlot {
  int32_t slot_id = -1;
  bool regs_loaded = false;
  int32_t pwr_offset = 0;
  int32_t attn_offset = 0;
  int32_t pwr_mask = 0;
  int32_t attn_mask = 0;
  bool builtin_values = false;
  bool supported = false;
  bool npem = false;
  int32_t npem_offset = 0;
};

// Register value of each indicator state.
using LedStateValues = std::map<tvapi::LedState, uint32_t>;
LedStateValues builtin_power_values();
LedStateValues builtin_attention_values();

// Whether a configured indicator value keeps within the indicator's bits.
bool indicator_value_fits(uint32_t value, uint32_t mask);

// "normal", "failure", ... "missing"; "unknown" for any other value.
const char* led_pattern_to_string(tvapi::LedPattern pattern);
uint8_t npem_pattern_byte(tvapi::LedPattern pattern);
uint16_t ipmi_drive_state_code(tvapi::LedPattern pattern);

// "dddd:bb:dd.f" of a slot key.
std::string slot_key_text(PciAddress key);

// Whether the port's LEDs can be driven: always on a management-controller
// server (`bmc_lit`), else an NPEM-capable port (marked NPEM and set to the
// normal pattern) or one with both indicators present.
bool probe_led_support(const PciConfigSpace& space, bool bmc_lit, LedSlot* slot);

// Fills the indicator offsets and masks of a slot that is not NPEM; a slot
// without the PCI Express capability is logged and left unloaded.
void load_indicator_registers(const PciConfigSpace& space, LedSlot* slot);

// Read-modify-write of one register: only the bits of `mask` change. Failures
// are logged only.
void write_led_register(const PciConfigSpace& space, uint32_t offset, uint32_t mask, uint32_t value,
                        int width);

// Writes both indicators of `slot` (its built-in values, or the given ones;
// a state without a value is recorded as 0).
void write_pair_state(const PciConfigSpace& space, const LedSlot& slot, tvapi::LedState power,
                      tvapi::LedState attention, LedStateValues* power_values,
                      LedStateValues* attention_values);

void write_npem_pattern(const PciConfigSpace& space, const LedSlot& slot,
                        tvapi::LedPattern pattern);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_LED_REGISTERS_H_
