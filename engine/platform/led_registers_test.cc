/*
 * Checks the register layer against simulated ports, from probing and loading offsets to the bytes
 * left after a write. The suite adds four ports that differ in indicators, NPEM capability, domain
 * and starting Slot Control value, and bus 0x77 is left without a port to make accesses fail. The
 * ports are shared, so written values stay for later steps and tests; a test that needs a certain
 * starting value either sets it or relies on the order of its own cases. Failures are checked
 * through the captured log, because the write functions return nothing.
 */
#include "engine/platform/led_registers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform/captured_log.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/machine/pci_config.h"

namespace tolva {
namespace {

// Where AddPort puts the PCI Express capability; the literal offsets in the tests, such as 0x88
// and 0x89, follow from it.
constexpr uint32_t kPcieCapOffset = 0x70;

// Device and function stay 0. The domain is widened before the shift because 0x10000 << 24 does
// not fit in 32 bits.
PciAddress Key(uint32_t domain, uint32_t bus) {
  return (static_cast<PciAddress>(domain) << 24) | (bus << 16);
}

// A root port at domain:bus:00.0 with the PCI Express capability at 0x70,
// Slot Capabilities `slot_caps`, and an NPEM capability at 0x100 when `npem`
// (capable bit as given).
void AddPort(uint32_t domain, uint32_t bus, uint32_t slot_caps, int npem, uint16_t slot_control) {
  // `npem` has three cases: negative adds no capability, 0 adds one without the capable bit, and 1
  // adds a capable one.
  sim::PciConfigImage cfg;
  cfg.Put16(0x00, 0x7E57);
  cfg.AddCapability(0x10, kPcieCapOffset);
  cfg.Put16(kPcieCapOffset + 2, 0x0142);
  cfg.Put32(kPcieCapOffset + 0x14, slot_caps);
  // Stored low byte first: 0x7C0 puts 0xC0 at 0x88 and 0x07 at 0x89.
  cfg.Put16(kPcieCapOffset + 0x18, slot_control);
  if (npem >= 0) {
    cfg.AddExtendedCapability(0x29, 1, 0x100);
    cfg.Put32(0x104, static_cast<uint32_t>(npem));
    // The control register starts at 0, so a 0x05 found there later was put there by the probe.
    cfg.Put32(0x108, 0);
  }
  sim::Machine& machine = sim::Machine::Current();
  sim::Device d;
  d.instance_id =
      "PCI\\VEN_7E57&DEV_0002\\LED" + std::to_string(domain) + "_" + std::to_string(bus);
  d.kind = "pci_port";
  sim::PciFunction f;
  f.domain = domain;
  f.bus = bus;
  f.config_file = "pci/led-" + std::to_string(domain) + "-" + std::to_string(bus) + ".cfg";
  d.pci = f;
  std::filesystem::create_directories(machine.HostPath("pci"));
  // A failed write ends only this function, before the device is added.
  ASSERT_TRUE(cfg.Write(machine.HostPath(f.config_file)));
  machine.AddDevice(d);
}

class LedRegisters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nvme_drive_test::OpenSuiteMachine("led_registers_", &folder_, &channel_);
    AddPort(0, 0x10, 0x18, 1, 0x3C0);         // NPEM capable
    AddPort(0, 0x20, 0x18, -1, 0x7C0);        // both indicators, power controller bit set
    AddPort(0, 0x30, 0x08, 0, 0x3C0);         // attention only; NPEM present, not capable
    AddPort(0x10000, 0x40, 0x18, -1, 0x3C0);  // volume-management domain
  }
  static void TearDownTestSuite() { nvme_drive_test::CloseSuiteMachine(folder_, &channel_); }

  static PciConfigSpace Space(PciAddress key) { return PciConfigSpace(key, channel_); }

  static std::filesystem::path folder_;
  static KernelChannel channel_;
};

std::filesystem::path LedRegisters::folder_;
KernelChannel LedRegisters::channel_;

TEST_F(LedRegisters, ProbesEachKindOfPort) {
  struct Case {
    PciAddress key;
    bool bmc_lit;
    bool supported;
    bool npem;
  } cases[] = {
      {Key(0, 0x10), false, true, true},
      {Key(0, 0x20), false, true, false},
      {Key(0, 0x30), false, false, false},
      {Key(0, 0x30), true, true, false},    // the controller lights it
      {Key(0, 0x77), true, true, false},    // without reading anything
      {Key(0, 0x77), false, false, false},  // no such port: no capability
  };
  // Each case starts from a fresh slot, so an NPEM mark cannot carry over from the case before.
  for (const Case& c : cases) {
    LedSlot slot;
    EXPECT_EQ(probe_led_support(Space(c.key), c.bmc_lit, &slot), c.supported)
        << slot_key_text(c.key);
    EXPECT_EQ(slot.npem, c.npem) << slot_key_text(c.key);
  }
  // The NPEM port shows the normal pattern from its probe on.
  EXPECT_EQ(Space(Key(0, 0x10)).read8(0x108), 0x05);
}

TEST_F(LedRegisters, LoadsIndicatorRegisters) {
  LedSlot slot;
  // This port has the attention indicator alone. Loading looks for the PCI Express capability and
  // does not check which indicators exist; that is the probe's task.
  load_indicator_registers(Space(Key(0, 0x30)), &slot);
  EXPECT_TRUE(slot.regs_loaded);  // loaded even where the slot is not supported
  // 0x70 + 0x19 for power and 0x70 + 0x18 for attention.
  EXPECT_EQ(slot.pwr_offset, 0x89);
  EXPECT_EQ(slot.attn_offset, 0x88);
  EXPECT_EQ(slot.pwr_mask, 0x03);
  EXPECT_EQ(slot.attn_mask, 0xC0);
  EXPECT_FALSE(slot.builtin_values);
  // Domain 0x10000 has the bit that forces the built-in values, while the port in domain 0 above
  // keeps the configured ones.
  LedSlot vmd;
  load_indicator_registers(Space(Key(0x10000, 0x40)), &vmd);
  EXPECT_TRUE(vmd.builtin_values);
  // Capture starts just before the failing load, so the list can be compared whole.
  CapturedLog log;
  LedSlot none;
  load_indicator_registers(Space(Key(0, 0x77)), &none);
  EXPECT_FALSE(none.regs_loaded);
  EXPECT_EQ(log.At(spdlog::level::warn),
            std::vector<std::string>{"Failed to query LED reg of 0000:77:00.0"});
}

// The port starts with 0x07 in the high byte: power off in the low two bits, and bit 2, which
// belongs to the power controller. That bit has to outlast each write.
TEST_F(LedRegisters, IndicatorWritesChangeOnlyTheirBits) {
  PciConfigSpace port = Space(Key(0, 0x20));
  LedSlot slot;
  load_indicator_registers(port, &slot);
  struct Case {
    tvapi::LedState power;
    tvapi::LedState attention;
    uint32_t configured_attention_on;  // value configured for LS_ON
    uint8_t high;                      // Slot Control bytes after the write
    uint8_t low;
  } cases[] = {
      {tvapi::LS_BLINK, tvapi::LS_ON, 0x40, 0x06, 0x40},
      {tvapi::LS_OFF, tvapi::LS_OFF, 0x40, 0x07, 0xC0},
      {tvapi::LS_ON, tvapi::LS_ON, 0x40, 0x05, 0x40},
      // A stray bit in a configured value does not reach the register.
      {tvapi::LS_ON, tvapi::LS_ON, 0x41, 0x05, 0x40},
  };
  // The cases run in order on one register, each starting from what the last one left. For the
  // high byte: (0x07 & ~0x03) | 2 is 0x06, then | 3 gives 0x07, then | 1 gives 0x05.
  for (const Case& c : cases) {
    LedStateValues power = builtin_power_values();
    LedStateValues attention = builtin_attention_values();
    // Only the value for attention on varies; 0x41 is cut to 0x40 by the slot's mask.
    attention[tvapi::LS_ON] = c.configured_attention_on;
    write_pair_state(port, slot, c.power, c.attention, &power, &attention);
    EXPECT_EQ(port.read8(kPcieCapOffset + 0x19), c.high) << c.power << "/" << c.attention;
    EXPECT_EQ(port.read8(kPcieCapOffset + 0x18), c.low) << c.power << "/" << c.attention;
  }
  // A state without a configured value is recorded as 0.
  LedStateValues empty;
  LedStateValues attention = builtin_attention_values();
  write_pair_state(port, slot, tvapi::LS_ON, tvapi::LS_OFF, &empty, &attention);
  EXPECT_EQ(empty.at(tvapi::LS_ON), 0u);
  // The recorded 0 clears the indicator's bits and nothing else: 0x05 & ~0x03 leaves 0x04.
  EXPECT_EQ(port.read8(kPcieCapOffset + 0x19), 0x04);
}

TEST_F(LedRegisters, ValueChecksAndCodeTables) {
  struct Fit {
    uint32_t value;
    uint32_t mask;
    bool fits;
  } fits[] = {{0x02, 0x03, true}, {0x04, 0x03, false}, {0x80, 0xC0, true}, {0x41, 0xC0, false}};
  // The mask is the whole rule: 0x04 fails for power because it is bit 2, just above the
  // indicator.
  for (const Fit& f : fits) EXPECT_EQ(indicator_value_fits(f.value, f.mask), f.fits) << f.value;
  struct Code {
    tvapi::LedPattern pattern;
    uint8_t npem;
    uint16_t ipmi;
  } codes[] = {{tvapi::LP_NORMAL, 0x05, 2},   {tvapi::LP_FAILURE, 0x11, 34},
               {tvapi::LP_REBUILD, 0x21, 18}, {tvapi::LP_LOCATE, 0x09, 10},
               {tvapi::LP_HOTSPARE, 0x81, 6}, {tvapi::LP_MISSING, 0x01, 2}};
  for (const Code& c : codes) {
    EXPECT_EQ(npem_pattern_byte(c.pattern), c.npem) << c.pattern;
    EXPECT_EQ(ipmi_drive_state_code(c.pattern), c.ipmi) << c.pattern;
  }
  // A pattern without a code of its own takes the default.
  EXPECT_EQ(ipmi_drive_state_code(tvapi::LP_NONE), 0);
  // The low bytes 0x03 and 0x02 are device 3 and function 2, and the five-digit domain is printed
  // in full.
  EXPECT_EQ(slot_key_text(Key(0x10000, 0x40) | 0x0302), "10000:40:03.2");
}

TEST_F(LedRegisters, NpemAndFailedAccesses) {
  PciConfigSpace npem_port = Space(Key(0, 0x10));
  LedSlot slot;
  ASSERT_TRUE(probe_led_support(npem_port, false, &slot));
  // Fills the byte with other bits first. 0xF6 is not all ones, so the write that follows does not
  // take it for a failed read.
  ASSERT_EQ(npem_port.write8(0x108, 0xF6), 0);
  write_npem_pattern(npem_port, slot, tvapi::LP_LOCATE);
  EXPECT_EQ(npem_port.read8(0x108), 0x09);  // whatever it held

  CapturedLog log;
  PciConfigSpace missing = Space(Key(0, 0x77));
  // No port answers at this address, so the first two calls stop at the all-ones check for their
  // width and never write. The third stops at the width itself, before reading, and so logs no
  // read error.
  write_led_register(missing, 0x89, 0x03, 0x02, 1);
  write_led_register(missing, 0x88, 0xFFFF, 0x02, 2);
  write_led_register(missing, 0x88, 0x03, 0x02, 3);
  std::vector<std::string> errors;
  for (const std::string& line : log.At(spdlog::level::err)) {
    // A failed request also makes the channel log lines of its own; they are dropped so that the
    // exact comparison covers only the register layer's messages.
    if (line.rfind("DeviceIoControl", 0) != 0) errors.push_back(line);  // the channel's own
  }
  // Offsets are logged in decimal: 0x89 is 137 and 0x88 is 136.
  EXPECT_EQ(errors, (std::vector<std::string>{"Read PCI configure space error(byte): 137",
                                              "Read PCI configure space error(word): 136",
                                              "Not a supported width: 3"}));
}

}  // namespace
}  // namespace tolva
