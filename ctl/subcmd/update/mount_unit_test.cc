/*
 * Checks the unit names against fixed examples in both directions, then the inputs that have no
 * way back: untidy slashes and broken escapes.
 */
#include "ctl/subcmd/update/mount_unit.h"

#include <gtest/gtest.h>

namespace tolvactl {
namespace {

TEST(MountUnit, EscapesAsSystemdAndComesBack) {
  struct Case {
    std::string mount_point;
    std::string unit;
  };
  for (const auto& c : std::vector<Case>{{"/data/a", "data-a"},
                                         {"/data-x", "data\\x2dx"},
                                         {"/data/x", "data-x"},
                                         {"/", "-"},
                                         {"/mnt/my disk", "mnt-my\\x20disk"},
                                         {"/.hidden/.x", "\\x2ehidden-.x"},
                                         {"/srv/a:b_c.d", "srv-a:b_c.d"},
                                         {"/caf\xc3\xa9", "caf\\xc3\\xa9"}}) {
    EXPECT_EQ(MountUnitName(c.mount_point), c.unit) << c.mount_point;
    std::string back;
    // The reverse starts from the expected unit and not from the computed one, so each direction
    // is tested on its own.
    ASSERT_TRUE(MountPointOfUnit(c.unit, &back)) << c.unit;
    EXPECT_EQ(back, c.mount_point) << c.unit;
  }
  // Doubled and trailing slashes name the same unit; a long path is never cut.
  EXPECT_EQ(MountUnitName("//data//a/"), "data-a");
  // 300 bytes is more than the 255 that common file systems allow for one name.
  std::string deep(300, 'd');
  EXPECT_EQ(MountUnitName("/" + deep + "/x-y"), deep + "-x\\x2dy");
  std::string back;
  // The first name ends inside its escape; the second is long enough but has no "x" after the
  // backslash.
  EXPECT_FALSE(MountPointOfUnit("data\\x2", &back));
  EXPECT_FALSE(MountPointOfUnit("data\\q20", &back));
}

}  // namespace
}  // namespace tolvactl
