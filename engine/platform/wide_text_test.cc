/*
 * Checks the UTF-8 and wide conversions in both directions, including empty and invalid input, and
 * the comparison that ignores case for ASCII letters only.
 */
#include "engine/platform/wide_text.h"

#include <gtest/gtest.h>

#include "engine/platform/ignore_case.h"

namespace tolva {
namespace {

TEST(WideTextTest, RoundTripsAndReplacesWhatIsNotText) {
  // Two bytes for the accented letter and three for the euro sign, each one wide character.
  const std::string utf8 = "C:\\Program Files\\Quorvex\\caf\xC3\xA9 \xE2\x82\xAC";
  std::wstring wide = Widen(utf8);
  EXPECT_EQ(wide, L"C:\\Program Files\\Quorvex\\caf\u00e9 \u20ac");
  EXPECT_EQ(Narrow(wide), utf8);
  EXPECT_EQ(Widen(""), L"");
  EXPECT_EQ(Narrow(L""), "");
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(Widen("a\xFF"
                  "b"),
            L"a\ufffdb");  // not UTF-8
}

TEST(IgnoreCaseTest, AsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("Tolva Virtual NVMe Controller", "tolva virtual nvme CONTROLLER"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("raid1", "raid10"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));                      // not letters: '[' + 32 is '{'
  EXPECT_FALSE(EqualsIgnoreCase("caf\xC3\xA9", "CAF\xC3\x89"));  // only ASCII folds
}

}  // namespace
}  // namespace tolva
