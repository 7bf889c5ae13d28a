#include "engine/gpu/device/parity_build.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/gpu/device/gf256.h"
#include "engine/gpu/device/parity.h"

namespace tolva::device {

void PrintTo(ParityBuild build, std::ostream* out) {
  *out << ParityBuildName(build);
}

namespace {

// Every build must give the plain build's bytes: each test runs an operation
// under both and compares everything it wrote.
class ParityBuildTest : public testing::TestWithParam<ParityBuild> {
 protected:
  void SetUp() override {
    if (!ProcessorRunsParityBuild(GetParam()))
      GTEST_SKIP() << "this processor cannot run the " << ParityBuildName(GetParam()) << " build";
  }
  void TearDown() override { UseParityBuild(SelectedParityBuild()); }

  // Runs `op` on a copy of `strips` under the plain build and on another
  // under the build tested; the two copies must come out the same.
  template <typename Op>
  void ExpectSame(const std::vector<std::vector<uint8_t>>& strips, size_t skew, Op op) {
    std::vector<std::vector<uint8_t>> copies[2] = {strips, strips};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(UseParityBuild(i == 0 ? ParityBuild::kPlain : GetParam()));
      std::vector<uint8_t*> at;
      for (auto& s : copies[i]) at.push_back(s.data() + skew);
      op(at.data());
    }
    for (size_t k = 0; k < strips.size(); ++k)
      ASSERT_EQ(copies[0][k], copies[1][k]) << "strip " << k;
  }
};

// `count` strips of `bytes` (plus `skew` bytes before them) of random bytes.
std::vector<std::vector<uint8_t>> RandomStrips(int count, size_t bytes, size_t skew,
                                               uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> strips(count, std::vector<uint8_t>(bytes + skew));
  for (auto& s : strips)
    for (auto& b : s) b = static_cast<uint8_t>(rng());
  return strips;
}

struct Shape {
  int data;
  size_t bytes;
  size_t skew;
};

// Lengths on both sides of every lane and chunk size of the builds, whole
// blocks, and buffers at every alignment; data counts up to the most a row
// holds.
const Shape kShapes[] = {
    {1, 1, 0},          {2, 7, 1},           {3, 31, 0},
    {3, 32, 3},         {4, 33, 0},          {5, 63, 5},
    {2, 64, 0},         {6, 65, 7},          {3, 127, 2},
    {4, 128, 0},        {7, 129, 1},         {3, 255, 0},
    {8, 256, 31},       {5, 257, 0},         {9, 511, 4},
    {10, 512, 0},       {3, 4096, 0},        {4, 4096, 1},
    {13, 4096 + 77, 6}, {16, 8192 + 200, 0}, {kMaxDataStrips, 4096 + 3, 9},
    {2, 65536 + 13, 0},
};

TEST_P(ParityBuildTest, GenerationMatchesThePlainBuild) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message()
                 << "d=" << s.data << " bytes=" << s.bytes << " skew=" << s.skew);
    const auto strips = RandomStrips(s.data + 2, s.bytes, s.skew, s.data * 1000 + s.skew);
    ExpectSame(strips, s.skew,
               [&](uint8_t** at) { PqParity(at, s.data, at[s.data], at[s.data + 1], s.bytes); });
    ExpectSame(strips, s.skew, [&](uint8_t** at) { XorParity(at, s.data, at[s.data], s.bytes); });
  }
}

TEST_P(ParityBuildTest, RecoveryMatchesThePlainBuild) {
  for (const Shape& s : kShapes) {
    if (s.bytes > 8192 + 200) continue;  // the generation test covers the long rows
    SCOPED_TRACE(testing::Message()
                 << "d=" << s.data << " bytes=" << s.bytes << " skew=" << s.skew);
    auto strips = RandomStrips(s.data + 2, s.bytes, s.skew, s.data * 7 + s.skew);
    {
      std::vector<uint8_t*> at;
      for (auto& strip : strips) at.push_back(strip.data() + s.skew);
      PqParity(at.data(), s.data, at[s.data], at[s.data + 1], s.bytes);
    }
    // Every loss of one or two strips, from a row whose lost strips hold
    // garbage, so that a build that read a lost strip would differ.
    for (int a = 0; a < s.data + 2; ++a) {
      for (int b = -1; b < s.data + 2; ++b) {
        if (a == b) continue;
        SCOPED_TRACE(testing::Message() << "lost " << a << "," << b);
        auto lost = strips;
        std::fill(lost[a].begin(), lost[a].end(), 0x5A);
        if (b >= 0) std::fill(lost[b].begin(), lost[b].end(), 0xC3);
        ExpectSame(lost, s.skew,
                   [&](uint8_t** at) { ASSERT_TRUE(RecoverRaid6(at, s.data, a, b, s.bytes)); });
        if (b < 0 && a <= s.data) {
          ExpectSame(lost, s.skew,
                     [&](uint8_t** at) { ASSERT_TRUE(RecoverRaid5(at, s.data, a, s.bytes)); });
        }
      }
    }
  }
}

TEST_P(ParityBuildTest, ConstantMultiplicationMatchesThePlainBuild) {
  for (const Shape& s : kShapes) {
    if (s.bytes > 4096 + 77) continue;
    SCOPED_TRACE(testing::Message() << "bytes=" << s.bytes << " skew=" << s.skew);
    const auto strips = RandomStrips(2, s.bytes, s.skew, static_cast<uint32_t>(s.bytes));
    for (int coef = 0; coef < 256; ++coef) {
      const auto c = static_cast<uint8_t>(coef);
      ExpectSame(strips, s.skew, [&](uint8_t** at) { MulXorInto(at[0], at[1], c, s.bytes); });
      ExpectSame(strips, s.skew, [&](uint8_t** at) { MulInPlace(at[0], c, s.bytes); });
    }
    ExpectSame(strips, s.skew, [&](uint8_t** at) { XorInto(at[0], at[1], s.bytes); });
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ParityBuildTest,
                         testing::Values(ParityBuild::kAvx2, ParityBuild::kAvx512),
                         [](const testing::TestParamInfo<ParityBuild>& info) {
                           return info.param == ParityBuild::kAvx2 ? "Avx2" : "Avx512";
                         });

TEST(ParityBuild, TheSelectionIsTheBestBuildTheProcessorRuns) {
  EXPECT_TRUE(ProcessorRunsParityBuild(ParityBuild::kPlain));
  const ParityBuild selected = SelectedParityBuild();
  EXPECT_TRUE(ProcessorRunsParityBuild(selected));
  for (ParityBuild b : kParityBuilds) {
    if (static_cast<int>(b) > static_cast<int>(selected)) {
      EXPECT_FALSE(ProcessorRunsParityBuild(b)) << ParityBuildName(b);
    }
  }
  EXPECT_EQ(ActiveParityBuild(), selected);
  for (ParityBuild b : kParityBuilds) {
    if (ProcessorRunsParityBuild(b)) continue;
    EXPECT_FALSE(UseParityBuild(b)) << ParityBuildName(b);
    EXPECT_EQ(ActiveParityBuild(), selected);
  }
}

}  // namespace
}  // namespace tolva::device
