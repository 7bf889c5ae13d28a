// Texts of the engine's enumerations as they appear in log lines, event keys
// and replies, the parsers that read a few of them back, and the state
// predicates shared by the drive, drive-group and configuration code.
// Everything here is pure: no state, callable from any thread.

#ifndef TOLVA_ENGINE_RAID_ENUM_TEXT_H_
#define TOLVA_ENGINE_RAID_ENUM_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/platform/led_text.h"  // the LED state and indicator parsers

namespace tolva {

// Values are those of the control API enumerations of the same names.
std::string dg_mode_to_string(int32_t mode);         // "RAID0" ... "RAID6", "UNKNOWN"
std::string dg_state_to_string(int32_t state);       // "offline" ... "rescue", "unknown"
std::string pd_state_to_string(int32_t state);       // "online" ... "unconfigured bad", "unknown"
std::string pd_type_to_string(int32_t type);         // "NVME_PCI" ... "NVME_FABRIC_NS", "UNKNOWN"
std::string speed_to_string(int32_t speed);          // "low", "normal", "high", "(null)"
std::string led_pattern_to_string(int32_t pattern);  // "normal" ... "missing", "unknown"
std::string led_state_to_string(int32_t state);      // "OFF", "ON", "BLINK", "UNKNOWN"
std::string led_type_to_string(int32_t type);        // "PWR", "ATTN", "UNKNOWN"

// "info" 10, "warning" 20, "error" 30, "critical" 40, "fatal" 50, exact and
// case-sensitive; any other text 10.
uint32_t severity_from_string(std::string_view text);
// Ignoring case, the whole text: NORMAL, FAILURE, REBUILD, LOCATE and
// HOTSPARE give 0 to 4, MISSING 6; anything else 0.
int32_t led_pattern_from_string(std::string_view text);
// Lower-cased first: offline 1, online 2, bad 3, good 4; otherwise 0.
int32_t pd_marker_from_string(std::string_view text);

// A drive group that serves I/O: optimal, degraded, partially degraded,
// recovery, init, resync or rescue.
bool is_dg_state_online(int32_t state);
// A member that counts as present: online or rebuilding.
bool is_pd_active(int32_t state);
// A drive that carries the on-drive configuration copy: online, rebuilding or
// unconfigured good.
bool is_pd_healthy(int32_t state);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_ENUM_TEXT_H_
