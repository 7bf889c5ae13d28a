/*
 * Checks the table-driven field arithmetic against SlowMul, which multiplies without tables, so a
 * wrong table entry shows up as a mismatch. Other tests pin fixed values, the cycle of powers of 2
 * and the algebraic laws. The random generators have fixed seeds, so a failure repeats on the next
 * run.
 */
#include "engine/gpu/device/gf256.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/gpu/device/gf256_test_util.h"

namespace tolva::device {
namespace {

TEST(Gf256, MultiplicationMatchesShiftAndAddForEveryPair) {
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) ASSERT_EQ(GfMul(a, b), SlowMul(a, b)) << a << " * " << b;
}

TEST(Gf256, KnownValues) {
  EXPECT_EQ(GfPow2(0), 1);
  EXPECT_EQ(GfPow2(7), 0x80);
  EXPECT_EQ(GfPow2(8), 0x1D);  // x^8 = x^4 + x^3 + x^2 + 1
  EXPECT_EQ(GfPow2(9), 0x3A);
  EXPECT_EQ(GfPow2(255), 1);
  EXPECT_EQ(GfPow2(-1), 0x8E);  // 2 * 0x8E = 0x11C, reduced to 1
  EXPECT_EQ(GfInv(2), 0x8E);
  EXPECT_EQ(GfInv(1), 1);
  EXPECT_EQ(GfInv(0), 0);
  EXPECT_EQ(GfMul(0x80, 2), 0x1D);
  EXPECT_EQ(GfDiv(7, 0), 0);
  EXPECT_EQ(kGfLog[0x1D], 8);
}

TEST(Gf256, TwoGeneratesTheGroupAndTheTablesAgree) {
  bool seen[256] = {};
  for (int e = 0; e < 255; ++e) {
    const uint8_t v = GfPow2(e);
    EXPECT_FALSE(seen[v]) << "2^" << e << " repeats";
    seen[v] = true;
    EXPECT_EQ(kGfLog[v], e);
    EXPECT_EQ(kGfExp[e + 255], v);
    // Here e - 255 runs from -255 to -1, which covers negative exponents.
    EXPECT_EQ(GfPow2(e - 255), v);
  }
  // With 255 distinct powers and 0 not among them, every nonzero byte occurred exactly once.
  EXPECT_FALSE(seen[0]);
}

TEST(Gf256, InverseAndDivision) {
  for (int a = 1; a < 256; ++a) {
    EXPECT_EQ(SlowMul(a, GfInv(a)), 1) << a;
    for (int b = 1; b < 256; b += 17) EXPECT_EQ(SlowMul(GfDiv(a, b), b), a) << a << " / " << b;
  }
}

TEST(Gf256, FieldLaws) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint8_t a = rng(), b = rng(), c = rng();
    ASSERT_EQ(GfMul(a, b), GfMul(b, a));
    ASSERT_EQ(GfMul(GfMul(a, b), c), GfMul(a, GfMul(b, c)));
    ASSERT_EQ(GfMul(a, b ^ c), GfMul(a, b) ^ GfMul(a, c));
  }
}

TEST(Gf256, DoublingOfBytesAndOfWords) {
  for (int a = 0; a < 256; ++a) EXPECT_EQ(GfMul2(a), SlowMul(a, 2));
  std::mt19937_64 rng(11);
  for (int i = 0; i < 10000; ++i) {
    // The first two words are the extremes: 0x80 in each byte doubles to 0x1D, and 0xFF to 0xE3,
    // so a bit leaking into a neighbouring byte would show.
    const uint64_t w = i < 2 ? (i ? ~0ull : 0x8080808080808080ull) : rng();
    const uint64_t doubled = GfMul2Word(w);
    for (int byte = 0; byte < 8; ++byte)
      ASSERT_EQ((doubled >> (8 * byte)) & 0xFF, SlowMul((w >> (8 * byte)) & 0xFF, 2))
          << std::hex << w << " byte " << byte;
  }
}

}  // namespace
}  // namespace tolva::device
