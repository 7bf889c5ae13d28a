#include "mgr/internal/db/numeric_text.h"

#include <gtest/gtest.h>

namespace tolvamgr::db {
namespace {

TEST(NumericTextTest, OrdersDigitStringsByValue) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"999999999999999999", "1000000000000000000", -1},  // 18 digits before 19
      {"7091539292193620002", "7091539292193620002", 0},
      {"10", "9", 1},
      {"007", "7", 1},  // equal value: the longer text after, never equal
      {"0", "00", -1},
      {"", "0", 1},  // only digit strings are numbers
      {"5", "abc", -1},
      {"abc", "abd", -1},
      {"1a", "1", 1},
      {"18446744073709551616", "18446744073709551615", 1},  // past 64 bits still by value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareNumericText(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareNumericText(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tolvamgr::db
