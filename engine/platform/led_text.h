// The LED state and indicator names of the LED files and of the control
// API's texts, read back into their enumeration values. Pure functions.

#ifndef TOLVA_ENGINE_PLATFORM_LED_TEXT_H_
#define TOLVA_ENGINE_PLATFORM_LED_TEXT_H_

#include <cstdint>
#include <string_view>

namespace tolva {

// "on"/"ON"/"On" 1, "blink"/"BLINK"/"Blink" 2; any other spelling 0.
int32_t led_state_from_string(std::string_view text);
// Whole text, case-insensitive: PWR 0, ATTN 1; otherwise 2.
int32_t led_type_from_string(std::string_view text);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_LED_TEXT_H_
