/*
 * Drives TolvaLedManager against a simulated machine and checks the bytes that reach its ports,
 * the requests its management controller receives and the lines it logs. The suite builds one
 * machine with three ports (NPEM, both indicators, neither), and the tests share it, so register
 * contents and machine state carry over from one test to the next. A test that lights slots makes
 * its own manager and applies a configuration before naming a drive, because the configuration
 * registers the slots. Where a blinking sequence is checked, the test calls lighter_tick itself,
 * which makes the order of steps exact.
 */
#include "engine/platform/led_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/captured_log.h"
#include "engine/platform/ipmi.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/machine/pci_config.h"
#include "sim/machine/port_writes.h"
#include "sim/win32/wmi.h"

namespace tolva {
namespace {

using nlohmann::json;

constexpr uint32_t kPcie = 0x70;
// Slot keys hold the bus in bits 16 to 23, so these are 10:00.0, 20:00.0 and 30:00.0 of domain 0.
// SetUpTestSuite must add ports on the same buses.
constexpr uint64_t kNpemPort = 0x100000;
constexpr uint64_t kSlotPort = 0x200000;
constexpr uint64_t kPlainPort = 0x300000;

// Returns void because ASSERT_TRUE needs that; if it fails, only this call ends, and the device is
// not added.
void AddPort(uint32_t bus, uint32_t slot_caps, bool npem) {
  sim::PciConfigImage cfg;
  cfg.Put16(0x00, 0x7E57);
  cfg.AddCapability(0x10, kPcie);
  cfg.Put32(kPcie + 0x14, slot_caps);
  // Slot Control starts with both indicators off: low byte 0xC0 for attention, high byte 0x03 for
  // power. Reading 0xC0 later can therefore also mean that the register was left alone.
  cfg.Put16(kPcie + 0x18, 0x3C0);
  if (npem) {
    cfg.AddExtendedCapability(0x29, 1, 0x100);
    // Bit 0 marks the port as NPEM capable; without it the probe goes on to the indicators. The
    // control byte that takes the pattern follows at 0x108.
    cfg.Put32(0x104, 1);
  }
  sim::Machine& machine = sim::Machine::Current();
  sim::Device d;
  d.instance_id = "PCI\\VEN_7E57&DEV_0002\\SLOT" + std::to_string(bus);
  d.kind = "pci_port";
  sim::PciFunction f;
  f.bus = bus;
  f.config_file = "pci/slot-" + std::to_string(bus) + ".cfg";
  d.pci = f;
  std::filesystem::create_directories(machine.HostPath("pci"));
  ASSERT_TRUE(cfg.Write(machine.HostPath(f.config_file)));
  machine.AddDevice(d);
}

class LedManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nvme_drive_test::OpenSuiteMachine("led_manager_", &folder_, &channel_);
    AddPort(0x10, 0x18, true);
    AddPort(0x20, 0x18, false);
    AddPort(0x30, 0x00, false);
  }
  static void TearDownTestSuite() { nvme_drive_test::CloseSuiteMachine(folder_, &channel_); }
  void SetUp() override { dell_forget_generation(); }

  // Reads the port's configuration space itself, so the checks see what was written and not what
  // the manager has recorded.
  static uint8_t Byte(uint64_t key, uint32_t offset) {
    return PciConfigSpace(key, channel_).read8(offset);
  }
  // Power is the low two bits of Slot Control's high byte and attention the top two bits of its
  // low byte; the masks drop the port's other control bits.
  static uint8_t Power(uint64_t key) { return Byte(key, kPcie + 0x19) & 0x03; }
  static uint8_t Attention(uint64_t key) { return Byte(key, kPcie + 0x18) & 0xC0; }

  static tvapi::LedConfig ThreePorts() {
    tvapi::LedConfig config;
    config.set_vendor("Acme Corp.");
    // The two lists run in parallel, one domain for each address. The position also counts toward
    // the slot id, so changing the order changes the ids that the tests expect.
    for (uint64_t key : {kNpemPort, kSlotPort, kPlainPort}) {
      config.add_led_bdf(static_cast<uint32_t>(key));
      config.add_led_domain(0);
    }
    config.set_slot_id_offset(1);
    auto& locate = (*config.mutable_special_pattern())[tvapi::LP_LOCATE];
    // Each step is two ticks of 125 ms, so one round of the pattern is four ticks: on, on, off,
    // off.
    for (auto [state, ms] : {std::pair{tvapi::LS_ON, 250}, {tvapi::LS_OFF, 250}}) {
      tvapi::LedPatternStep* step = locate.add_pattern_steps();
      step->set_type(tvapi::LT_PWR);
      step->set_stat(state);
      step->set_ms(ms);
    }
    return config;
  }

  static PhysicalDriveSummary Drive(uint64_t slot, int32_t state) {
    PhysicalDriveSummary d;
    d.slot_key = slot;
    // The drive sits on the bus after its port: port 0x200000 gets drive 0x210000. The controller
    // test depends on this, as its bay table is keyed by 0000:21:00.0.
    d.device_key = (slot & 0xFF0000) + 0x10000;
    d.state = state;
    return d;
  }

  static std::filesystem::path folder_;
  static KernelChannel channel_;
};

std::filesystem::path LedManager::folder_;
KernelChannel LedManager::channel_;

TEST_F(LedManager, TicksOfSpecialPatterns) {
  using Tick = TolvaLedManager::Tick;
  auto steps = [](std::vector<std::pair<tvapi::LedState, uint32_t>> list) {
    tvapi::LedPatternSteps s;
    for (auto [state, ms] : list) {
      auto* step = s.add_pattern_steps();
      step->set_type(tvapi::LT_ATTN);
      step->set_stat(state);
      step->set_ms(ms);
    }
    return s;
  };
  auto states = [](const std::vector<Tick>& ticks) {
    std::vector<int> out;
    for (const Tick& t : ticks) out.push_back(t.second);
    return out;
  };
  const auto A = tvapi::LS_ON, B = tvapi::LS_BLINK, C = tvapi::LS_OFF;
  // 2, 2 and 4 ticks already make eight, so nothing is repeated.
  EXPECT_EQ(states(TolvaLedManager::build_ticks(steps({{A, 250}, {B, 250}, {C, 500}}))),
            (std::vector<int>{A, A, B, B, C, C, C, C}));
  // One round is the three ticks A, B, B. Eight ticks take two full rounds and the first two ticks
  // of a third, so the list may end in the middle of a round.
  EXPECT_EQ(states(TolvaLedManager::build_ticks(steps({{A, 125}, {B, 250}}))),
            (std::vector<int>{A, B, B, A, B, B, A, B}));
  // A step shorter than a tick adds none, and an empty round cannot be repeated up to eight.
  EXPECT_TRUE(TolvaLedManager::build_ticks(steps({{A, 100}})).empty());
  // 2000 ms would be 16 ticks; the list stops at eight.
  EXPECT_EQ(TolvaLedManager::build_ticks(steps({{A, 2000}})).size(), 8u);
}

TEST_F(LedManager, LightsEachKindOfSlotAndPlaysLocate) {
  // Declared outside the inner block so that it also catches what the manager logs while it is
  // destroyed.
  CapturedLog log;
  {
    TolvaLedManager leds(channel_, false);
    leds.apply_led_config(ThreePorts(), true);
    int32_t id = 0;
    EXPECT_EQ(leds.find_slot_by_bdf(kSlotPort, &id), 0);
    // Offset 1 plus position 1 in the configured list.
    EXPECT_EQ(id, 2);
    EXPECT_EQ(leds.find_slot_by_bdf(0x770000, &id), -2);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(Byte(kNpemPort, 0x108), 0x05);  // normal from registration on

    leds.set_led_by_pd_state(Drive(kSlotPort, 3));  // failed
    // Failure shows as power off (3) with attention on (0x40).
    EXPECT_EQ(Power(kSlotPort), 0x03);
    EXPECT_EQ(Attention(kSlotPort), 0x40);
    leds.set_led_by_pd_state(Drive(kNpemPort, 5));  // rebuild
    EXPECT_EQ(Byte(kNpemPort, 0x108), 0x21);
    // This port has neither indicator, so attention must keep its starting 0xC0. The refusal is
    // visible only as the warning checked at the end.
    leds.set_led_by_pd_state(Drive(kPlainPort, 3));
    EXPECT_EQ(Attention(kPlainPort), 0xC0);

    leds.locate(Drive(kSlotPort, 2));
    std::vector<int> shown;
    // Two rounds of the four-tick pattern. Power reads 1 for on and 3 for off, while attention
    // stays off because the pattern's steps are for the power LED alone.
    for (int t = 0; t < 8; ++t) {
      leds.lighter_tick();
      shown.push_back(Power(kSlotPort));
      EXPECT_EQ(Attention(kSlotPort), 0xC0);
    }
    EXPECT_EQ(shown, (std::vector<int>{1, 1, 3, 3, 1, 1, 3, 3}));
    // The port logged each write with its time.
    std::vector<json> writes = sim::PortWrites(sim::Machine::Current());
    // Eight ticks at two indicator writes each make 16. The attention byte is written second,
    // hence the offset expected of the last entry, and the entry 16 from the end is the first
    // write of the blinking.
    ASSERT_GE(writes.size(), 16u);
    json last = writes.back();
    EXPECT_EQ(last["port"], "0000:20:00.0");
    EXPECT_EQ(last["offset"], kPcie + 0x18);
    EXPECT_GE(last["time_us"].get<int64_t>(), writes[writes.size() - 16]["time_us"].get<int64_t>());
    // Back to a plain pattern: the lighter leaves the slot alone.
    leds.set_led_by_pd_state(Drive(kSlotPort, 3));
    leds.lighter_tick();
    EXPECT_EQ(Power(kSlotPort), 0x03);
    EXPECT_EQ(Attention(kSlotPort), 0x40);
  }
  // Destruction turns every slot to normal.
  EXPECT_EQ(Attention(kSlotPort), 0xC0);
  // The slot last showed rebuild, 0x21, so this 0x05 comes from the destructor.
  EXPECT_EQ(Byte(kNpemPort, 0x108), 0x05);
  std::vector<std::string> warnings = log.At(spdlog::level::warn);
  EXPECT_NE(
      std::find(warnings.begin(), warnings.end(),
                "BDF (0000:30:00.0) led is not supported, skip update led state with failure"),
      warnings.end());
}

TEST_F(LedManager, RefusesStrayIndicatorBitsAndUntrustedCommands) {
  // With no controller entry in the machine's state, one that turns up later shows that a request
  // was sent.
  sim::Machine::Current().Update([](json& s) {
    s.erase("bmc");
    return true;
  });
  CapturedLog log;
  TolvaLedManager leds(channel_, false);
  tvapi::LedConfig config = ThreePorts();
  config.clear_special_pattern();
  config.set_use_conf_addr(true);
  (*config.mutable_attn_state())[tvapi::LS_ON] = 0x41;  // would reach bit 0
  (*config.mutable_attn_state())[tvapi::LS_OFF] = 0xC0;
  (*config.mutable_attn_state())[tvapi::LS_BLINK] = 0x80;
  (*config.mutable_pwr_state())[tvapi::LS_ON] = 0x05;  // would reach the power control
  config.set_enabled_cmd("ipmitool raw 0x30 0x55 1");
  // 0x41 & ~0xC0 leaves 0x01 and 0x05 & ~0x03 leaves 0x04, so neither value fits its indicator,
  // and at least two warnings are expected.
  leds.apply_led_config(config, false);
  leds.set_led_by_pd_state(Drive(kSlotPort, 3));
  EXPECT_EQ(Byte(kSlotPort, kPcie + 0x18), 0x40);
  EXPECT_EQ(log.At(spdlog::level::warn).size() >= 2, true);
  EXPECT_FALSE(sim::Machine::Current().State()->contains("bmc"));  // nothing sent

  // The same command from a trusted source goes out, exactly once.
  leds.apply_led_config(config, true);
  EXPECT_EQ((*sim::Machine::Current().State())["bmc"]["received"].size(), 1u);
  EXPECT_EQ(log.At(spdlog::level::err).size(), 0u);
  // The malformed command shows up only in the log, since apply_led_config returns nothing.
  config.set_enabled_cmd("ipmitool raw 0x30 bogus");
  leds.apply_led_config(config, true);
  std::vector<std::string> errors = log.At(spdlog::level::err);
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "Failed to enable LED. Command: ipmitool raw 0x30 bogus"),
            errors.end());
}

TEST_F(LedManager, BmcVendorSendsEveryDriveOverIpmi) {
  sim::Machine::Current().Update([](json& s) {
    // The table leads from the drive's own address, not its port's, to the pair 1 and 4, which
    // becomes the key 1:4 in the recorded drive states.
    s["bmc"] = {{"generation", 0x30}, {"drive_bays", {{"0000:21:00.0", {1, 4}}}}};
    return true;
  });
  TolvaLedManager leds(channel_, false);
  tvapi::LedConfig config = ThreePorts();
  // Must equal kBmcLitVendor exactly. The slot's port has both indicators, yet its pattern is
  // expected at the controller.
  config.set_vendor("Dell Inc.");
  leds.apply_led_config(config, true);
  leds.set_led_by_pd_state(Drive(kSlotPort, 3));
  json bmc = (*sim::Machine::Current().State())["bmc"];
  EXPECT_EQ(bmc["received"].size(), 3u);
  EXPECT_EQ(bmc["drive_states"]["1:4"], 34);
  leds.remove_slot(Drive(kSlotPort, 3));
  // Normal and missing share code 2, so this shows that the failure code was replaced but not
  // which of the two patterns was sent.
  EXPECT_EQ((*sim::Machine::Current().State())["bmc"]["drive_states"]["1:4"], 2);
}

TEST_F(LedManager, OneLighterAcrossApplies) {
  // Here the manager runs its real thread. Nothing is expected explicitly: the test passes when
  // both applies, the locate and the destruction finish without an abort or a hang.
  TolvaLedManager leds(channel_, true);
  leds.apply_led_config(ThreePorts(), true);
  leds.apply_led_config(ThreePorts(), true);  // a second thread would abort on destruction
  leds.locate(Drive(kSlotPort, 2));
}

TEST_F(LedManager, ShippedFilesLightTheirSlotsAndPlayLocate) {
  sim::Machine& machine = sim::Machine::Current();
  machine.Update([](json& s) {
    json wmi = sim::win32::WmiRepository(s);
    // The manufacturer matches the entry that vendor.yaml gives for the acme folder. The model
    // contains the product name X1000 but is not equal to it, so the model file must be found
    // without an exact match.
    wmi["ROOT\\CIMV2"]["Win32_ComputerSystem"] = {
        {{"Manufacturer", "Acme Corp."}, {"Model", "X1000 Server"}}};
    s["wmi"] = wmi;
    return true;
  });
  const auto dir = machine.drive_c() / "Program Files" / "Quorvex" / "led_conf";
  std::filesystem::create_directories(dir / "acme");
  std::ofstream(dir / "vendor.yaml") << "vendors:\n  acme: [\"Acme Corp.\"]\n";
  // The locate pattern stands only in this default file and the slot only in the model's file, so
  // the blinking checked below needs both to be read and combined.
  std::ofstream(dir / "acme" / "default.yaml")
      << "special_pattern:\n  locate: [{pwr: [on, 200]}, {pwr: [off, 250]}]\n";
  std::ofstream(dir / "acme" / "X1000.yaml")
      << "vendor: Acme Corp.\nproduct: X1000\nenabled_cmd: null\ninit_all_led: true\n"
         "slot_id_offset: 4\nuse_conf_addr: false\nuse_conf_pattern: false\n"
         "led_bdf: [0x200000]\n";

  TolvaLedManager leds(channel_, false);
  tvapi::LedConfig config;
  ASSERT_EQ(leds.load_led_config(&config), 0);
  leds.apply_led_config(config, true);
  EXPECT_TRUE(leds.configuration_set());
  int32_t id = -1;
  EXPECT_EQ(leds.find_slot_by_bdf(kSlotPort, &id), 0);
  // Offset 4 plus position 0, as the file lists a single port.
  EXPECT_EQ(id, 4);
  // The 200 ms step lasts two ticks: on, on, off, off, then again.
  leds.locate(Drive(kSlotPort, 2));
  std::vector<int> shown;
  for (int t = 0; t < 8; ++t) {
    leds.lighter_tick();
    shown.push_back(Power(kSlotPort));
  }
  EXPECT_EQ(shown, (std::vector<int>{1, 1, 3, 3, 1, 1, 3, 3}));
  // The suite shares the machine, so the identity and the files are taken away again.
  machine.Update([](json& s) {
    s.erase("wmi");
    return true;
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolva
