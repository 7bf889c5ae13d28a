// The drive-slot LED manager: turns each drive's state into an LED pattern
// and lights its slot through the PCI Express port's indicators or NPEM
// register, through the management controller on servers that light slots
// there, or only records it for drives without a known slot. Patterns with
// timed steps are played by a lighter thread, one step per 125 ms tick.

#ifndef TOLVA_ENGINE_PLATFORM_LED_MANAGER_H_
#define TOLVA_ENGINE_PLATFORM_LED_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/kernel_requests.h"
#include "engine/platform/led_registers.h"
#include "tolvaapi_public.pb.h"

namespace tolva {

// What the manager needs of one drive.
struct PhysicalDriveSummary {
  uint64_t slot_key = 0xFFFFFFFF;  // port above the drive; low 32 bits all ones: none
  uint64_t device_key = ~0ull;     // the drive's own PCI function
  std::string text;                // identifying text, for drives without a slot
  int32_t state = 0;               // PhysicalDriveState
  bool hot_spare = false;
  bool locating = false;
};

// The vendor whose servers light drive slots through the management controller.
inline constexpr char kBmcLitVendor[] = "Dell Inc.";

class TolvaLedManager {
 public:
  using Tick = std::pair<tvapi::LedType, tvapi::LedState>;

  // `own_lighter` false leaves the ticks to the caller (`lighter_tick`).
  explicit TolvaLedManager(KernelChannel channel, bool own_lighter = true);
  ~TolvaLedManager();
  TolvaLedManager(const TolvaLedManager&) = delete;
  TolvaLedManager& operator=(const TolvaLedManager&) = delete;

  // Applies a configuration on top of the earlier ones. `enabled_cmd` is
  // sent to the controller only when `trusted` (it came from the shipped LED
  // files): an administrator's edit cannot send raw controller requests.
  void apply_led_config(const tvapi::LedConfig& config, bool trusted);
  void clear_led_config();
  bool configuration_set() const { return configuration_set_; }
  // Fills `config` from the LED files that fit this machine
  // (led_config_files.h); 0 on success.
  int load_led_config(tvapi::LedConfig* config) const;

  void query_led_register(uint64_t slot_key, int32_t slot_id);
  // 0 and the slot's id when registered, else -2 and -1.
  int find_slot_by_bdf(uint64_t slot_key, int32_t* slot_id);

  void set_led_by_pd_state(const PhysicalDriveSummary& drive);
  void locate(const PhysicalDriveSummary& drive);
  void set_led_pattern(const PhysicalDriveSummary& drive, tvapi::LedPattern pattern);
  void remove_slot(const PhysicalDriveSummary& drive);
  void set_all_slots(tvapi::LedPattern pattern);

  // Plays one step of every special pattern being played.
  void lighter_tick();

  // The tick list a pattern's steps make (padded by repetition to 8 ticks).
  static std::vector<Tick> build_ticks(const tvapi::LedPatternSteps& steps);

 private:
  PciConfigSpace Space(uint64_t key) const { return PciConfigSpace(key, channel_); }
  bool BmcLit() const { return vendor_ == kBmcLitVendor; }
  void SetPatternBySlot(uint64_t key, tvapi::LedPattern pattern);
  void SetPatternByName(const std::string& text, tvapi::LedPattern pattern);
  void SetPatternByIpmi(uint64_t key, tvapi::LedPattern pattern);
  void RefreshLeds(uint64_t key);                              // LED mutex held
  void ApplyPatternToSlot(uint64_t key, tvapi::LedPattern p);  // LED mutex held
  // Both with the special mutex held.
  void SetSpecialPattern(uint64_t key, tvapi::LedPattern pattern, const LedSlot& slot);
  void UnsetSpecialPattern(uint64_t key);
  void StartLighter();
  void RunLighter();

  const KernelChannel channel_;
  const bool own_lighter_;

  std::atomic<bool> configuration_set_{false};
  std::string vendor_;
  bool init_all_led_ = false;
  uint32_t slot_id_offset_ = 0;
  tvapi::LedPattern reset_pattern_ = tvapi::LP_NORMAL;

  std::mutex led_mu_;  // guards the members below up to special_mu_
  std::map<uint64_t, LedSlot> slots_;
  LedStateValues power_values_ = builtin_power_values();
  LedStateValues attention_values_ = builtin_attention_values();
  std::map<tvapi::LedPattern, std::pair<tvapi::LedState, tvapi::LedState>> pairs_;
  std::map<uint64_t, tvapi::LedPattern> pci_patterns_;
  std::map<std::string, tvapi::LedPattern> name_patterns_;
  std::map<uint64_t, tvapi::LedPattern> ipmi_patterns_;

  std::mutex special_mu_;  // guards the tables below; taken inside led_mu_
  std::map<tvapi::LedPattern, std::vector<Tick>> ticks_;
  std::map<uint64_t, tvapi::LedPattern> active_special_;
  std::map<uint64_t, LedSlot> special_slots_;
  LedStateValues lighter_power_values_ = builtin_power_values();
  LedStateValues lighter_attention_values_ = builtin_attention_values();
  size_t tick_ = 0;

  std::atomic<bool> running_{false};
  std::thread lighter_;
};

// The process's one manager, made by the first call with its `channel`; later
// calls' channels are ignored, so a caller after the instance alone passes an
// empty one.
std::shared_ptr<TolvaLedManager> get_led_manager(KernelChannel channel);
// Lets the process's pointer go; the manager goes with its last holder.
void release_led_manager();

tvapi::LedPattern led_pattern_from_string(const std::string& text);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_LED_MANAGER_H_
