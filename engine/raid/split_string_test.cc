/*
 * Checks that splitting skips repeated delimiters, returns a text without fields whole, and
 * appends.
 */
#include "engine/raid/split_string.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(SplitStringTest, Fields) {
  const struct {
    const char* text;
    std::vector<std::string> fields;
  } kCases[] = {
      {"a  b c", {"a", "b", "c"}},
      {"  a ", {"a"}},
      {"   ", {"   "}},
      {"", {""}},
  };
  for (const auto& c : kCases) {
    // Must survive the split; if the list were cleared, the erase would take a real field and the
    // comparison would fail.
    std::vector<std::string> fields = {"kept"};
    split_string(c.text, " ", &fields);
    fields.erase(fields.begin());
    EXPECT_EQ(fields, c.fields) << '"' << c.text << '"';
  }
  std::vector<std::string> fields;
  split_string("a,b;;c", ",;", &fields);
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tolva
