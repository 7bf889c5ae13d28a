// The printf-style verbs that the manager's log and error texts use.

#include "mgr/internal/log/printf.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tolvamgr::log {
namespace {

// Has only Error(), so MakeFormatArg takes its HasErrorText branch, and %w prints that text.
struct Failure {
  std::string Error() const { return "disk gone"; }
};

// MakeFormatArg calls Format three times up front, and the verb then picks a result: (false,
// false) for %v, (true, false) for %+v, (true, true) for %+#v.
struct Record {
  int id = 3;
  std::string name = "dg";
  std::string Format(bool with_names, bool with_type) const {
    std::string body = with_names ? "{Id:3 Name:dg}" : "{3 dg}";
    return with_type ? "log.Record" + body : body;
  }
};

// The unsigned underlying type puts the number in u, while String() supplies the text. One
// argument can therefore print as "blue" with %s and as 2 with %d.
enum class Colour : uint8_t { kRed = 1, kBlue = 2 };
std::string_view String(Colour c) {
  return c == Colour::kRed ? "red" : "blue";
}

TEST(PrintfTest, VerbsFlagsAndWidths) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The sign counts towards the width, so %03d turns -5 into "-05". The last two rows pin the
  // texts for a missing and a surplus argument.
  const Case cases[] = {
      {Sprintf("%s and %d", "pd", 7), "pd and 7"},
      {Sprintf("[%3d|%-4d|%03d]", 5, 5, -5), "[  5|5   |-05]"},
      {Sprintf("[%15s]", "Orchestrator"), "[   Orchestrator]"},
      {Sprintf("%04X%04X", 0xABu, uint64_t{0x1c2d}), "00AB1C2D"},
      {Sprintf("%x %#x", 255, 255), "ff 0xff"},
      {Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\""},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%.2f", 2.0 / 3), "0.67"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("failed: %w", Failure{}), "failed: disk gone"},
      {Sprintf("%v|%+v|%+#v", Record{}, Record{}, Record{}),
       "{3 dg}|{Id:3 Name:dg}|log.Record{Id:3 Name:dg}"},
      {Sprintf("%s=%d", Colour::kBlue, Colour::kBlue), "blue=2"},
      {Sprintf("%T %T", std::string("x"), 3), "string int"},
      {Sprintf("100%% sure"), "100% sure"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("only", 4), "only%!(EXTRA int=4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PrintfTest, PointerPrintsInHex) {
  int value = 0;
  // An int* does not convert to string_view, so it reaches the pointer branch. A char* would be
  // taken as a string.
  std::string text = Sprintf("%p", &value);
  EXPECT_EQ(text.rfind("0x", 0), 0u) << text;
  EXPECT_GT(text.size(), 3u);
}

}  // namespace
}  // namespace tolvamgr::log
