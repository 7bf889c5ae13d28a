/*
 * Keeps a table of drive slots with the LED pattern last asked for, and turns patterns into NPEM
 * writes, power and attention indicator states, or IPMI commands. Applying a configuration fills
 * the value and pattern tables, probes the listed slots and starts a lighter thread when there are
 * patterns made of timed ticks. Drive events then choose a pattern and a route to the hardware.
 * led_mu_ guards the slots and stored patterns, and special_mu_ guards what the lighter thread
 * reads. Code that needs both takes led_mu_ first; the opposite order could deadlock.
 */
#include "engine/platform/led_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "engine/platform/ipmi.h"
#include "engine/platform/led_config_files.h"

namespace tolva {
namespace {

using tvapi::LedPattern;
using tvapi::LedState;

// Configured slots past the 32nd are not probed.
constexpr uint32_t kMaxSlots = 32;
// Eight ticks of 125 ms make a cycle of one second.
constexpr int kTicksPerCycle = 8;
constexpr auto kTickPeriod = std::chrono::milliseconds(125);

using PairTable = std::map<LedPattern, std::pair<LedState, LedState>>;

// Each pair is the power state, then the attention state. The table seeds a new manager and also
// serves slots marked `builtin_values`, whose pairs a configuration does not change.
PairTable BuiltinPairs() {
  return {{tvapi::LP_NORMAL, {tvapi::LS_OFF, tvapi::LS_OFF}},
          {tvapi::LP_FAILURE, {tvapi::LS_OFF, tvapi::LS_ON}},
          {tvapi::LP_REBUILD, {tvapi::LS_ON, tvapi::LS_ON}},
          {tvapi::LP_LOCATE, {tvapi::LS_ON, tvapi::LS_OFF}},
          {tvapi::LP_HOTSPARE, {tvapi::LS_BLINK, tvapi::LS_OFF}},
          {tvapi::LP_MISSING, {tvapi::LS_OFF, tvapi::LS_OFF}}};
}

// Looks at the low 32 bits alone, so 0x1FFFFFFFF means no slot just as 0xFFFFFFFF does.
bool NoSlot(uint64_t key) {
  return (key & 0xFFFFFFFFull) == 0xFFFFFFFFull;
}

const char* TypeName(tvapi::LedType type) {
  return type == tvapi::LT_PWR ? "PWR" : type == tvapi::LT_ATTN ? "ATTN" : "UNKNOWN";
}

const char* StateName(LedState state) {
  return state == tvapi::LS_OFF     ? "OFF"
         : state == tvapi::LS_ON    ? "ON"
         : state == tvapi::LS_BLINK ? "BLINK"
                                    : "UNKNOWN";
}

std::string SlotIdText(int32_t id) {
  return id == -1 ? "N/A" : std::to_string(id);
}

// An enum field of a message can hold a number that the enum does not define; such a number
// becomes off.
LedState StateOf(int value) {
  return tvapi::LedState_IsValid(value) ? static_cast<LedState>(value) : tvapi::LS_OFF;
}

// Guards the shared pointer, not the manager behind it, which has locks of its own.
std::mutex manager_mu;
std::shared_ptr<TolvaLedManager>& Manager() {
  // The holder is deliberately never deleted, so nothing is destroyed at process exit. The LED
  // reset in the manager's destructor depends on release_led_manager() being called.
  static auto* manager = new std::shared_ptr<TolvaLedManager>;
  return *manager;
}

}  // namespace

// `channel` counts just for the call that creates the manager; while one exists, later calls get
// it and their channel is dropped.
std::shared_ptr<TolvaLedManager> get_led_manager(KernelChannel channel) {
  std::lock_guard<std::mutex> lock(manager_mu);
  if (!Manager()) Manager() = std::make_shared<TolvaLedManager>(std::move(channel));
  return Manager();
}

void release_led_manager() {
  // Declared outside the locked block so that the manager, if this was its last owner, is
  // destroyed after manager_mu is released. Its destructor joins a thread and writes registers,
  // which would otherwise hold up other callers.
  std::shared_ptr<TolvaLedManager> last;
  {
    std::lock_guard<std::mutex> lock(manager_mu);
    last.swap(Manager());
  }
}

// Case does not matter, and a name that is not in the table gives LP_NORMAL instead of an error.
// The cast to unsigned char is needed because toupper is undefined for negative values.
LedPattern led_pattern_from_string(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::map<std::string, LedPattern> kNames = {
      {"NORMAL", tvapi::LP_NORMAL},     {"FAILURE", tvapi::LP_FAILURE},
      {"REBUILD", tvapi::LP_REBUILD},   {"LOCATE", tvapi::LP_LOCATE},
      {"HOTSPARE", tvapi::LP_HOTSPARE}, {"MISSING", tvapi::LP_MISSING}};
  auto it = kNames.find(upper);
  return it == kNames.end() ? tvapi::LP_NORMAL : it->second;
}

TolvaLedManager::TolvaLedManager(KernelChannel channel, bool own_lighter)
    : channel_(std::move(channel)), own_lighter_(own_lighter) {
  // A null channel is logged but does not stop the construction.
  if (!channel_) spdlog::error("tolva handle is NULL.");
  pairs_ = BuiltinPairs();
  pairs_.erase(tvapi::LP_MISSING);  // gained as (off, off) when first looked up
}

TolvaLedManager::~TolvaLedManager() {
  // The lighter has to end before the LEDs go back to normal, or a last tick could overwrite the
  // normal state. The join can wait for about one tick period.
  if (running_.exchange(false) && lighter_.joinable()) lighter_.join();
  set_all_slots(tvapi::LP_NORMAL);
}

// Spreads the steps over ticks of 125 ms and repeats them until the cycle is full. Steps of 500
// and 250 ms give 4 + 2 ticks, and ticks 0 and 1 are then repeated to make 8. A remainder is cut
// off: 200 ms is one tick and 100 ms is none. Ticks beyond the eighth are dropped.
std::vector<TolvaLedManager::Tick> TolvaLedManager::build_ticks(
    const tvapi::LedPatternSteps& steps) {
  std::vector<Tick> ticks;
  for (const tvapi::LedPatternStep& step : steps.pattern_steps()) {
    tvapi::LedType type = tvapi::LedType_IsValid(step.type()) ? step.type() : tvapi::LT_UNKNOWN;
    for (uint32_t i = 0; i < step.ms() / 125 && ticks.size() < kTicksPerCycle; ++i)
      ticks.push_back({type, StateOf(step.stat())});
  }
  // `n` is fixed before the list grows, so i % n picks from the original ticks. With no ticks at
  // all the list stays empty, and the caller leaves the pattern out.
  size_t n = ticks.size();
  for (size_t i = n; n > 0 && i < kTicksPerCycle; ++i) ticks.push_back(ticks[i % n]);
  return ticks;
}

// Tables are merged, not rebuilt: values, pairs, ticks and slots of an earlier call stay unless
// this configuration sets the same key. The locks are held in short blocks because the methods
// called in between take them too.
void TolvaLedManager::apply_led_config(const tvapi::LedConfig& config, bool trusted) {
  uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(config.led_bdf_size()), kMaxSlots);
  vendor_ = config.vendor();
  init_all_led_ = config.init_all_led();
  slot_id_offset_ = config.slot_id_offset();
  if (config.use_conf_addr()) {
    std::lock_guard<std::mutex> lock(led_mu_);
    for (int s = tvapi::LS_OFF; s <= tvapi::LS_BLINK; ++s) {
      auto state = static_cast<LedState>(s);
      auto pwr = config.pwr_state().find(s);
      auto attn = config.attn_state().find(s);
      // A value reaching outside the indicator's bits would change other
      // controls of the port (its power among them): it is refused.
      if (pwr != config.pwr_state().end()) {
        if (indicator_value_fits(pwr->second, kPowerIndicatorMask))
          power_values_[state] = pwr->second;
        else
          spdlog::warn("LED power value 0x{:x} of state {} is outside mask 0x{:x}, ignored",
                       pwr->second, StateName(state), kPowerIndicatorMask);
      }
      if (attn != config.attn_state().end()) {
        if (indicator_value_fits(attn->second, kAttentionIndicatorMask))
          attention_values_[state] = attn->second;
        else
          spdlog::warn("LED attention value 0x{:x} of state {} is outside mask 0x{:x}, ignored",
                       attn->second, StateName(state), kAttentionIndicatorMask);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(led_mu_);
    std::lock_guard<std::mutex> special(special_mu_);
    // The lighter holds special_mu_ alone, so it gets its own copies instead of reading the tables
    // that led_mu_ guards.
    lighter_power_values_ = power_values_;
    lighter_attention_values_ = attention_values_;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // An address without a matching domain entry belongs to domain 0.
    uint64_t domain = i < static_cast<uint32_t>(config.led_domain_size())
                          ? config.led_domain(static_cast<int>(i))
                          : 0;
    if (domain > 0xFFFF) continue;
    // The key puts the domain above the 24 address bits: domain 1 and 0x10300 make 0x1010300. The
    // id is the list position plus the offset, so position 2 with offset 1 is slot 3, and a
    // skipped entry still uses up its number. The call locks led_mu_, so it must not be held here.
    query_led_register((domain << 24) | config.led_bdf(static_cast<int>(i)),
                       static_cast<int32_t>(i + slot_id_offset_));
  }
  bool have_ticks = false;
  {
    std::lock_guard<std::mutex> lock(led_mu_);
    if (config.use_conf_pattern()) {
      for (int p : {0, 1, 2, 3, 4, 6}) {
        auto entry = config.pattern().find(p);
        if (entry == config.pattern().end()) continue;
        pairs_[static_cast<LedPattern>(p)] = {StateOf(entry->second.pwr()),
                                              StateOf(entry->second.attn())};
      }
    }
    std::lock_guard<std::mutex> special(special_mu_);
    for (const auto& [p, steps] : config.special_pattern()) {
      std::vector<Tick> ticks = build_ticks(steps);
      // A pattern without a single tick shows nothing special: it is left out.
      if (ticks.empty()) continue;
      // A pattern given again replaces its old ticks as a whole.
      ticks_[static_cast<LedPattern>(p)] = std::move(ticks);
    }
    for (const auto& [p, ticks] : ticks_) {
      for (size_t t = 0; t < ticks.size(); ++t)
        spdlog::debug("{}-{}: {}->{}", led_pattern_to_string(p), t, TypeName(ticks[t].first),
                      StateName(ticks[t].second));
    }
    have_ticks = !ticks_.empty();
  }
  if (have_ticks) StartLighter();
  // Without a reset pattern LP_NONE switches the extra write before each change off, also when an
  // earlier configuration had asked for one.
  if (!config.reset_pattern_before_set().empty()) {
    reset_pattern_ = led_pattern_from_string(config.reset_pattern_before_set());
    spdlog::debug("led: reset parttern with {} before set", config.reset_pattern_before_set());
  } else {
    reset_pattern_ = tvapi::LP_NONE;
  }
  configuration_set_ = true;
  spdlog::info("LED config set");
  const std::string& command = config.enabled_cmd();
  // "null" is how the file reader hands over a YAML null, so it counts as no command. A command
  // that fails or is not run is logged, and the configuration stays set.
  if (!command.empty() && command != "null") {
    if (!trusted) {
      spdlog::warn("LED enable command of an edited configuration is not run");
    } else if (ipmi_run_raw_text(command) < 0) {
      spdlog::error("Failed to enable LED. Command: {}", command);
    } else {
      spdlog::info("LED config enabled");
    }
  }
  // Runs last, when the slots are probed and the tables are filled. It takes led_mu_ itself.
  if (init_all_led_) set_all_slots(tvapi::LP_NORMAL);
}

void TolvaLedManager::clear_led_config() {
  // Changes the flag alone; slots, stored patterns and a running lighter go on as before.
  configuration_set_ = false;
  spdlog::info("LED config cleared");
}

int TolvaLedManager::load_led_config(tvapi::LedConfig* config) const {
  // The qualification is needed: the member of the same name hides the free function.
  return ::tolva::load_led_config(channel_, config);
}

// Creates the slot when it is new, also when probing finds no LED support, so it can be looked up
// afterwards. A negative id keeps the one already stored. NPEM slots skip the indicator registers,
// which ApplyPatternToSlot does not ask of them.
void TolvaLedManager::query_led_register(uint64_t slot_key, int32_t slot_id) {
  std::lock_guard<std::mutex> lock(led_mu_);
  LedSlot& slot = slots_[slot_key];
  PciConfigSpace space = Space(slot_key);
  slot.supported = probe_led_support(space, BmcLit(), &slot);
  if (slot_id >= 0) slot.slot_id = slot_id;
  if (!slot.npem) load_indicator_registers(space, &slot);
}

// Drives start on parallel threads: the table is read under its lock.
int TolvaLedManager::find_slot_by_bdf(uint64_t slot_key, int32_t* slot_id) {
  // A null `slot_id` is allowed when just the presence matters. An unknown slot gives -2 and the
  // id -1, which the logs show as N/A.
  std::lock_guard<std::mutex> lock(led_mu_);
  auto it = slots_.find(slot_key);
  if (it == slots_.end()) {
    if (slot_id) *slot_id = -1;
    return -2;
  }
  if (slot_id) *slot_id = it->second.slot_id;
  return 0;
}

void TolvaLedManager::set_led_by_pd_state(const PhysicalDriveSummary& drive) {
  // States without a case below fall back to normal, which clears a failure or rebuild pattern
  // shown earlier.
  LedPattern pattern = tvapi::LP_NORMAL;
  switch (drive.state) {
    case 3:  // failed
    case 8:  // unconfigured bad
      pattern = tvapi::LP_FAILURE;
      break;
    case 5:
      pattern = tvapi::LP_REBUILD;
      break;
    case 6:
      pattern = tvapi::LP_MISSING;
      break;
    case 7:
      pattern = drive.hot_spare ? tvapi::LP_HOTSPARE : tvapi::LP_NORMAL;
      break;
    default:
      break;
  }
  set_led_pattern(drive, pattern);
}

void TolvaLedManager::locate(const PhysicalDriveSummary& drive) {
  set_led_pattern(drive, tvapi::LP_LOCATE);
}

void TolvaLedManager::set_led_pattern(const PhysicalDriveSummary& drive, LedPattern pattern) {
  // The order decides: BMC control wins even when the drive has a slot key, and the name is used
  // when there is neither.
  if (BmcLit()) {
    SetPatternByIpmi(drive.device_key, pattern);
  } else if (!NoSlot(drive.slot_key)) {
    SetPatternBySlot(drive.slot_key, pattern);
  } else {
    SetPatternByName(drive.text, pattern);
  }
}

void TolvaLedManager::SetPatternBySlot(uint64_t key, LedPattern pattern) {
  std::lock_guard<std::mutex> lock(led_mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    spdlog::warn("BDF ({}) not found in map, skip update led state with {}", slot_key_text(key),
                 led_pattern_to_string(pattern));
    return;
  }
  if (!it->second.supported) {
    spdlog::warn("BDF ({}) led is not supported, skip update led state with {}", slot_key_text(key),
                 led_pattern_to_string(pattern));
    return;
  }
  // The reset pattern is written but not stored, so the refresh below follows it with the wanted
  // one.
  if (reset_pattern_ != tvapi::LP_NONE) ApplyPatternToSlot(key, reset_pattern_);
  pci_patterns_[key] = pattern;
  RefreshLeds(0);
  spdlog::info("Set slot {} LED ({}) to pattern {}", SlotIdText(it->second.slot_id),
               slot_key_text(key), led_pattern_to_string(pattern));
}

void TolvaLedManager::SetPatternByName(const std::string& text, LedPattern pattern) {
  std::lock_guard<std::mutex> lock(led_mu_);
  name_patterns_[text] = pattern;
  RefreshLeds(0);
  spdlog::info("Set slot N/A LED ({}) to pattern {}", text, led_pattern_to_string(pattern));
}

void TolvaLedManager::SetPatternByIpmi(uint64_t key, LedPattern pattern) {
  std::lock_guard<std::mutex> lock(led_mu_);
  ipmi_patterns_[key] = pattern;
  RefreshLeds(key);
  spdlog::info("Set dev N/A LED ({}) to pattern {}", slot_key_text(key),
               led_pattern_to_string(pattern));
}

// Sends the IPMI state of one device, if one is stored under `key`, then writes the stored
// patterns of the PCI slots again. The key holds three bytes: 0x020105 is sent as 2, 1 and 5.
// Callers without an IPMI device pass 0. Needs led_mu_ held.
void TolvaLedManager::RefreshLeds(uint64_t key) {
  auto ipmi = ipmi_patterns_.find(key);
  if (ipmi != ipmi_patterns_.end()) {
    dell_set_drive_state(static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                         static_cast<uint8_t>(key), ipmi_drive_state_code(ipmi->second));
  }
  for (const auto& [slot_key, pattern] : pci_patterns_) ApplyPatternToSlot(slot_key, pattern);
}

// Tries three ways in order: NPEM, ticks played by the lighter, then a fixed pair of states. The
// caller holds led_mu_ but not special_mu_, which is locked here.
void TolvaLedManager::ApplyPatternToSlot(uint64_t key, LedPattern pattern) {
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    spdlog::warn("BDF ({}) not found in map, skip set led state with {}", slot_key_text(key),
                 led_pattern_to_string(pattern));
    return;
  }
  const LedSlot& slot = it->second;
  if (!slot.npem && !slot.regs_loaded) {
    spdlog::warn("BDF ({}) reg not loaded, skip set led state with {}", slot_key_text(key),
                 led_pattern_to_string(pattern));
    return;
  }
  // Returns before the tick tables are looked at, so an NPEM slot gets the plain pattern even
  // where ticks are configured.
  if (slot.npem) {
    write_npem_pattern(Space(key), slot, pattern);
    return;
  }
  bool special = false;
  {
    std::lock_guard<std::mutex> lock(special_mu_);
    auto active = active_special_.find(key);
    // The old special pattern is removed under the lock before a fixed pair is written below;
    // otherwise the lighter's next tick would overwrite that pair.
    if (active != active_special_.end() && active->second != pattern) UnsetSpecialPattern(key);
    special = ticks_.count(pattern) != 0;
    if (special) SetSpecialPattern(key, pattern, slot);
  }
  // Nothing is written here for a special pattern; the lighter shows it from its next tick on.
  if (special) return;
  std::pair<LedState, LedState> pair{tvapi::LS_OFF, tvapi::LS_OFF};
  if (slot.builtin_values) {
    PairTable builtin = BuiltinPairs();
    if (builtin.count(pattern) != 0) pair = builtin[pattern];
  } else {
    // Keeps a pair that is already there and adds (off, off) for a pattern that has none.
    pair = pairs_.try_emplace(pattern, tvapi::LS_OFF, tvapi::LS_OFF).first->second;
  }
  write_pair_state(Space(key), slot, pair.first, pair.second, &power_values_, &attention_values_);
}

void TolvaLedManager::SetSpecialPattern(uint64_t key, LedPattern pattern, const LedSlot& slot) {
  spdlog::debug("Set ({}) LED {} special pettern.", slot_key_text(key),
                led_pattern_to_string(pattern));
  active_special_[key] = pattern;
  // A copy, so the lighter can use the slot without led_mu_. It is renewed when the pattern is
  // applied again. The caller holds special_mu_.
  special_slots_[key] = slot;
}

void TolvaLedManager::UnsetSpecialPattern(uint64_t key) {
  auto active = active_special_.find(key);
  if (active == active_special_.end()) return;
  // Logged before the erase, which makes `active` invalid. Both maps lose the key together, and
  // the caller holds special_mu_.
  spdlog::debug("Unset ({}) LED {} special pettern.", slot_key_text(key),
                led_pattern_to_string(active->second));
  active_special_.erase(active);
  special_slots_.erase(key);
}

// Does not touch the stored patterns, so the next refresh writes those again for the slots that
// have one.
void TolvaLedManager::set_all_slots(LedPattern pattern) {
  std::lock_guard<std::mutex> lock(led_mu_);
  for (const auto& entry : slots_) ApplyPatternToSlot(entry.first, pattern);
}

// Shows normal first and then forgets the drive, so later refreshes no longer write to it. The
// setters lock led_mu_ themselves, so it is taken after they return; holding it across the call
// would deadlock.
void TolvaLedManager::remove_slot(const PhysicalDriveSummary& drive) {
  if (BmcLit()) {
    SetPatternByIpmi(drive.device_key, tvapi::LP_NORMAL);
    std::lock_guard<std::mutex> lock(led_mu_);
    ipmi_patterns_.erase(drive.device_key);
  } else if (NoSlot(drive.slot_key)) {
    SetPatternByName(drive.text, tvapi::LP_NORMAL);
    std::lock_guard<std::mutex> lock(led_mu_);
    name_patterns_.erase(drive.text);
  } else {
    SetPatternBySlot(drive.slot_key, tvapi::LP_NORMAL);
    std::lock_guard<std::mutex> lock(led_mu_);
    {
      std::lock_guard<std::mutex> special(special_mu_);
      // Normal can have ticks of its own, in which case the call above has just made it active;
      // this stops the lighter from playing it on.
      UnsetSpecialPattern(drive.slot_key);
    }
    pci_patterns_.erase(drive.slot_key);
  }
}

// Plays one tick for each slot with a special pattern. A tick drives one indicator and turns the
// other off: with power on for 500 ms and then attention blinking, ticks 0 to 3 have attention off
// and tick 4 turns power off.
void TolvaLedManager::lighter_tick() {
  std::lock_guard<std::mutex> lock(special_mu_);
  for (const auto& [key, pattern] : active_special_) {
    auto ticks = ticks_.find(pattern);
    auto slot = special_slots_.find(key);
    if (ticks == ticks_.end() || ticks->second.empty() || slot == special_slots_.end()) continue;
    const Tick& tick = ticks->second[tick_ % ticks->second.size()];
    LedState power = tick.first == tvapi::LT_PWR ? tick.second : tvapi::LS_OFF;
    LedState attention = tick.first == tvapi::LT_PWR ? tvapi::LS_OFF : tick.second;
    write_pair_state(Space(key), slot->second, power, attention, &lighter_power_values_,
                     &lighter_attention_values_);
  }
  // One counter serves all slots, so they run in step.
  tick_ = (tick_ + 1) % kTicksPerCycle;
}

void TolvaLedManager::StartLighter() {
  // One lighter per manager: a later apply's ticks are read by the running one.
  if (!own_lighter_ || running_.exchange(true)) return;
  lighter_ = std::thread([this] { RunLighter(); });
}

void TolvaLedManager::RunLighter() {
  spdlog::info("LED lighter thread: started");
  while (running_) {
    lighter_tick();
    // Sleeps without holding special_mu_, so pattern changes can get in between ticks. A stop is
    // noticed after the sleep.
    std::this_thread::sleep_for(kTickPeriod);
  }
}

}  // namespace tolva
