/*
 * Checks the splitter on blank and mixed delimiters, and the scrambler against a generator step
 * computed separately here.
 */
#include "engine/raid/small_helpers.h"

#include <cstring>

#include <gtest/gtest.h>

namespace tolva {
namespace {

uint64_t Step(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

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
    // The field already present shows that splitting appends: had the list been cleared, the erase
    // below would remove a real field.
    std::vector<std::string> fields = {"kept"};
    split_string(c.text, " ", &fields);
    fields.erase(fields.begin());
    EXPECT_EQ(fields, c.fields) << '"' << c.text << '"';
  }
  std::vector<std::string> fields;
  split_string("a,b;;c", ",;", &fields);
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ScrambleBufferTest, TailUsesMostSignificantBytesAndTwiceRestores) {
  const uint64_t seed = 0x123456789abcdefull;
  unsigned char three[3] = {0, 0, 0};
  // Scrambling zeros exposes the stream itself. Three bytes hold no whole word, so the first step
  // already serves the tail.
  scramble_buffer(three, 3, seed);
  uint64_t x = Step(seed);
  EXPECT_EQ(three[0], static_cast<unsigned char>(x >> 56));
  EXPECT_EQ(three[2], static_cast<unsigned char>(x >> 40));

  unsigned char nine[9] = {};
  scramble_buffer(nine, 9, seed);
  uint64_t word;
  std::memcpy(&word, nine, 8);
  EXPECT_EQ(word, Step(seed));
  // The ninth byte comes from the second step, as the first was spent on the whole word.
  EXPECT_EQ(nine[8], static_cast<unsigned char>(Step(Step(seed)) >> 56));

  std::string text = "a diagnostic report of 37 bytes long!";
  // 37 bytes make four whole words and a tail of five, so both paths are reversed.
  std::string copy = text;
  scramble_buffer(copy.data(), copy.size(), seed);
  EXPECT_NE(copy, text);
  scramble_buffer(copy.data(), copy.size(), seed);
  EXPECT_EQ(copy, text);
}

}  // namespace
}  // namespace tolva
