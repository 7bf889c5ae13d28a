#include "engine/host/report_scrambler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolva {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint64_t kSeed = 0x0123456789abcdefull;

Bytes Scrambled(Bytes bytes, uint64_t seed = kSeed) {
  scramble_buffer(bytes.data(), bytes.size(), seed);
  return bytes;
}

// The streams below are the xorshift64 values after the seed,
// 0x3f2800d6569e01b4 and then 0x606f949a3cebd0b7.
TEST(ScrambleBufferTest, FixedStreams) {
  // A tail alone takes the first value from its most significant byte down.
  EXPECT_EQ(Scrambled(Bytes(3, 0)), (Bytes{0x3f, 0x28, 0x00}));
  // A word takes the first value little-endian; the tail byte the second.
  EXPECT_EQ(Scrambled(Bytes(9, 0)), (Bytes{0xb4, 0x01, 0x9e, 0x56, 0xd6, 0x00, 0x28, 0x3f, 0x60}));

  std::string text = "a diagnostic report of 37 bytes long!";
  EXPECT_EQ(Scrambled(Bytes(text.begin(), text.end())),
            (Bytes{0xd5, 0x21, 0xfa, 0x3f, 0xb7, 0x67, 0x46, 0x50, 0xc4, 0xa4, 0x82, 0x5f, 0xba,
                   0xe6, 0x0a, 0x10, 0xb9, 0xb8, 0xa8, 0xfd, 0x2f, 0xdc, 0xbb, 0xf5, 0xf4, 0x26,
                   0xeb, 0xc6, 0xd2, 0x07, 0xb2, 0x9d, 0xc0, 0xa3, 0x90, 0x85, 0x99}));
}

TEST(ScrambleBufferTest, TwiceRestoresAndEmptyIsUntouched) {
  Bytes report = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(Scrambled(Scrambled(report)), report);
  EXPECT_EQ(Scrambled(Bytes{}), Bytes{});
}

}  // namespace
}  // namespace tolva
