/*
 * Maps LED words to enumeration numbers by plain comparison and reports no error: unmatched text
 * falls through to the last return, so "oN" gives LS_OFF, while "pwr" still gives LT_PWR.
 */
#include "engine/platform/led_text.h"

#include "engine/platform/ignore_case.h"
#include "tolvaapi_public.pb.h"

namespace tolva {

int32_t led_state_from_string(std::string_view text) {
  if (text == "on" || text == "ON" || text == "On") return tvapi::LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return tvapi::LS_BLINK;
  return tvapi::LS_OFF;
}

int32_t led_type_from_string(std::string_view text) {
  if (EqualsIgnoreCase(text, "PWR")) return tvapi::LT_PWR;
  if (EqualsIgnoreCase(text, "ATTN")) return tvapi::LT_ATTN;
  return tvapi::LT_UNKNOWN;
}

}  // namespace tolva
