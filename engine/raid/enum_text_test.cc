/*
 * Checks the texts, parsers and state predicates against plain numbers, not enumeration names, so
 * a renumbered value in the control API makes a test fail. Two tests walk tables of function,
 * input and expected result, and the third sweeps a range of states.
 */
#include "engine/raid/enum_text.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

// The inputs include gaps inside the numbering, such as drive state 2 and LED pattern 5, as well
// as values past the end, since both must reach the fallback text.
TEST(EnumTextTest, ValueToText) {
  const struct {
    std::string (*fn)(int32_t);
    int32_t value;
    const char* text;
  } kCases[] = {
      {dg_mode_to_string, 1, "RAID0"},
      {dg_mode_to_string, 3, "RAID10"},
      {dg_mode_to_string, 5, "RAID6"},
      {dg_mode_to_string, 6, "UNKNOWN"},
      {dg_state_to_string, 0, "unknown"},
      {dg_state_to_string, 4, "partially degraded"},
      {dg_state_to_string, 9, "rescue"},
      {dg_state_to_string, 10, "unknown"},
      {pd_state_to_string, 1, "online"},
      {pd_state_to_string, 2, "unknown"},
      {pd_state_to_string, 7, "unconfigured good"},
      {pd_state_to_string, 8, "unconfigured bad"},
      {pd_state_to_string, 9, "unknown"},
      {pd_type_to_string, 4, "FAKE"},
      {pd_type_to_string, 6, "NVME_FABRIC_NS"},
      {pd_type_to_string, 7, "UNKNOWN"},
      {speed_to_string, 1, "low"},
      {speed_to_string, 4, "normal"},
      {speed_to_string, 16, "high"},
      {speed_to_string, 32, "(null)"},
      {led_pattern_to_string, 5, "unknown"},
      {led_pattern_to_string, 6, "missing"},
      {led_state_to_string, 2, "BLINK"},
      {led_state_to_string, 3, "UNKNOWN"},
      {led_type_to_string, 1, "ATTN"},
      {led_type_to_string, 2, "UNKNOWN"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.fn(c.value), c.text) << c.value;
}

TEST(EnumTextTest, TextToValue) {
  // The LED state parser takes "On" but not "oN", so it does not simply ignore case as the pattern
  // and marker parsers do. Those two still compare the whole text, and a stray blank makes them
  // fall back to 0.
  const struct {
    int32_t (*fn)(std::string_view);
    const char* text;
    int32_t value;
  } kCases[] = {
      {led_pattern_from_string, "missing", 6}, {led_pattern_from_string, "ReBuild", 2},
      {led_pattern_from_string, "none", 0},    {led_pattern_from_string, "locate ", 0},
      {led_state_from_string, "On", 1},        {led_state_from_string, "oN", 0},
      {led_state_from_string, "Blink", 2},     {led_state_from_string, "BLink", 0},
      {led_state_from_string, "OFF", 0},       {led_type_from_string, "attn", 1},
      {led_type_from_string, "PWR", 0},        {led_type_from_string, "x", 2},
      {pd_marker_from_string, "GOOD", 4},      {pd_marker_from_string, " good", 0},
      {pd_marker_from_string, "Offline", 1},   {pd_marker_from_string, "bad", 3},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.fn(c.text), c.value) << c.text;
  EXPECT_EQ(severity_from_string("fatal"), 50u);
  EXPECT_EQ(severity_from_string("Warning"), 10u);
  EXPECT_EQ(severity_from_string("warn"), 10u);
}

TEST(EnumTextTest, Predicates) {
  for (int32_t s = 0; s <= 10; ++s) {
    // States 2 to 5 and 7 to 9 are online. The sweep includes 0 and 10, which name no state, to
    // reach the default branch.
    bool online = s >= 2 && s <= 9 && s != 6;
    EXPECT_EQ(is_dg_state_online(s), online) << s;
    EXPECT_EQ(is_pd_active(s), s == 1 || s == 5) << s;
    EXPECT_EQ(is_pd_healthy(s), s == 1 || s == 5 || s == 7) << s;
  }
}

}  // namespace
}  // namespace tolva
