/*
 * Checks the P and Q parity routines on host memory against a slow byte-by-byte model, and checks
 * recovery by destroying strips and comparing them with saved copies. Row owns the buffers and
 * hands the routines an array of strip pointers, with P at index d and Q at d + 1. A test must
 * generate parity before it saves the expected strips or damages any. Loops then reuse the same
 * row, so each recovery or update starts from what the previous one left.
 */
#include "engine/gpu/device/parity.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/gpu/device/gf256_test_util.h"

namespace tolva::device {
namespace {

// The coefficient of data strip e in Q: strip 0 enters unscaled (1), strip 3 is multiplied by 8.
uint8_t SlowPow2(int e) {
  uint8_t v = 1;
  for (int i = 0; i < e; ++i) v = SlowMul(v, 2);
  return v;
}

// One stripe row: d data strips, then P, then Q, each `bytes` long, kept at
// an offset of `skew` bytes into its allocation so that unaligned buffers
// are covered too.
struct Row {
  Row(int d, size_t bytes, uint32_t seed, size_t skew = 0) : d(d), bytes(bytes) {
    std::mt19937 rng(seed);
    storage.resize(d + 2, std::vector<uint8_t>(bytes + skew));
    for (auto& s : storage) {
      for (auto& b : s) b = static_cast<uint8_t>(rng());
      // Pointers are taken once the buffers have their final size; resizing one later would leave
      // its strip dangling. With bytes 200 and skew 3, a strip spans bytes 3 to 202 of a 203-byte
      // buffer.
      strips.push_back(s.data() + skew);
    }
  }
  uint8_t* data(int k) { return strips[k]; }
  uint8_t* p() { return strips[d]; }
  uint8_t* q() { return strips[d + 1]; }
  std::vector<uint8_t> Copy(int k) const { return {strips[k], strips[k] + bytes}; }
  // P and Q byte by byte, from the definition.
  void ExpectParityOfData() const {
    for (size_t i = 0; i < bytes; ++i) {
      uint8_t p = 0, q = 0;
      for (int k = 0; k < d; ++k) {
        p ^= strips[k][i];
        q ^= SlowMul(SlowPow2(k), strips[k][i]);
      }
      // A failed ASSERT here leaves only this helper, so the calling test carries on.
      ASSERT_EQ(strips[d][i], p) << "P byte " << i;
      ASSERT_EQ(strips[d + 1][i], q) << "Q byte " << i;
    }
  }

  int d;
  size_t bytes;
  std::vector<std::vector<uint8_t>> storage;
  std::vector<uint8_t*> strips;
};

TEST(Parity, PAndQFollowTheirDefinition) {
  struct Case {
    int d;
    size_t bytes;
    size_t skew;
  };
  // Whole blocks, a tail shorter than a chunk, one word, unaligned buffers.
  for (const Case& c :
       {Case{1, 4096, 0}, Case{2, 4096, 0}, Case{3, 4096 + 24, 0}, Case{7, 8, 0}, Case{13, 200, 3},
        Case{4, 4096 + 77, 1}, Case{2, 5, 0}, Case{kMaxDataStrips, 4096, 5}}) {
    SCOPED_TRACE(testing::Message() << "d=" << c.d << " bytes=" << c.bytes);
    Row row(c.d, c.bytes, c.d, c.skew);
    PqParity(row.strips.data(), c.d, row.p(), row.q(), c.bytes);
    row.ExpectParityOfData();
    std::vector<uint8_t> p = row.Copy(c.d);
    // Clearing P first keeps the result of PqParity from passing as that of XorParity.
    std::fill(row.p(), row.p() + c.bytes, 0);
    XorParity(row.strips.data(), c.d, row.p(), c.bytes);
    EXPECT_EQ(row.Copy(c.d), p);
  }
}

TEST(Parity, Raid5RecoversEveryLostStrip) {
  for (int d : {2, 3, 4, 31}) {
    Row row(d, 4096 + 43, 100 + d);
    XorParity(row.strips.data(), d, row.p(), row.bytes);
    // Index d is P itself, so the loop also covers rebuilding lost parity from intact data.
    for (int lost = 0; lost <= d; ++lost) {
      const std::vector<uint8_t> want = row.Copy(lost);
      // The filler makes a recovery that writes nothing fail the comparison.
      std::fill(row.strips[lost], row.strips[lost] + row.bytes, 0xA5);
      ASSERT_TRUE(RecoverRaid5(row.strips.data(), d, lost, row.bytes));
      ASSERT_EQ(row.Copy(lost), want) << "d=" << d << " lost=" << lost;
    }
  }
}

TEST(Parity, Raid6RecoversEveryOneAndTwoStripLoss) {
  for (int d : {1, 2, 3, 5, 8, kMaxDataStrips}) {
    Row row(d, 4096 + 75, 200 + d);
    PqParity(row.strips.data(), d, row.p(), row.q(), row.bytes);
    std::vector<std::vector<uint8_t>> want;
    for (int k = 0; k < d + 2; ++k) want.push_back(row.Copy(k));
    for (int a = 0; a < d + 2; ++a) {
      // b = -1 stands for a single loss. Pairs come in both orders, so recovery can't rely on a <
      // b; d = 1 gives 9 cases.
      for (int b = -1; b < d + 2; ++b) {
        if (a == b) continue;
        SCOPED_TRACE(testing::Message() << "d=" << d << " lost " << a << "," << b);
        std::fill(row.strips[a], row.strips[a] + row.bytes, 0x5A);
        if (b >= 0) std::fill(row.strips[b], row.strips[b] + row.bytes, 0xC3);
        ASSERT_TRUE(RecoverRaid6(row.strips.data(), d, a, b, row.bytes));
        ASSERT_EQ(row.Copy(a), want[a]);
        if (b >= 0) {
          ASSERT_EQ(row.Copy(b), want[b]);
        }
      }
    }
  }
}

TEST(Parity, BadIndicesAndCountsWriteNothing) {
  Row row(3, 64, 9);
  const std::vector<uint8_t> before = row.Copy(0);
  EXPECT_FALSE(RecoverRaid5(row.strips.data(), 3, 4, 64));
  EXPECT_FALSE(RecoverRaid5(row.strips.data(), 3, -1, 64));
  EXPECT_FALSE(RecoverRaid6(row.strips.data(), 3, 0, 0, 64));
  // With d = 3 the valid indices are 0 to 4, so 5 is the first one past Q.
  EXPECT_FALSE(RecoverRaid6(row.strips.data(), 3, 0, 5, 64));
  EXPECT_FALSE(RecoverRaid6(row.strips.data(), 3, -1, 2, 64));
  EXPECT_FALSE(RecoverRaid6(row.strips.data(), 0, 0, 1, 64));
  EXPECT_EQ(row.Copy(0), before);
  // P and Q still hold random bytes here, so parity written by mistake would almost surely show.
  const std::vector<uint8_t> p = row.Copy(3), q = row.Copy(4);
  PqParity(row.strips.data(), 0, row.p(), row.q(), 64);
  // The row has just five strip pointers, so the count must be rejected before any strip is read.
  PqParity(row.strips.data(), kMaxDataStrips + 1, row.p(), row.q(), 64);
  EXPECT_EQ(row.Copy(3), p);
  EXPECT_EQ(row.Copy(4), q);
}

TEST(Parity, PartialWriteUpdateMatchesFullRegeneration) {
  const int d = 6;
  Row row(d, 4096, 31);
  PqParity(row.strips.data(), d, row.p(), row.q(), row.bytes);
  for (int k : {0, 3, 5}) {
    std::vector<uint8_t> fresh(row.bytes);
    std::mt19937 rng(k);
    for (auto& b : fresh) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> delta = row.Copy(k);
    // Parity is linear, so the change alone updates it: old 0x0F and new 0x3C give delta 0x33,
    // which goes into P as it is and into Q times 2^k. The delta must be taken before the strip is
    // overwritten.
    XorInto(delta.data(), fresh.data(), row.bytes);  // old ^ new
    XorInto(row.p(), delta.data(), row.bytes);
    MulXorInto(row.q(), delta.data(), SlowPow2(k), row.bytes);
    std::copy(fresh.begin(), fresh.end(), row.data(k));
    row.ExpectParityOfData();
  }
}

TEST(Parity, ConstantMultiplication) {
  Row row(2, 261, 41);
  const std::vector<uint8_t> src = row.Copy(0), dst = row.Copy(1);
  // Coefficient 0 must leave the accumulator unchanged but clear the scaled buffer, and 1 must act
  // as plain XOR and as a no-op.
  for (int coef : {0, 1, 2, 0x1D, 0x8E, 0xFF}) {
    std::vector<uint8_t> acc = dst, scaled = src;
    MulXorInto(acc.data(), src.data(), coef, src.size());
    MulInPlace(scaled.data(), coef, src.size());
    for (size_t i = 0; i < src.size(); ++i) {
      ASSERT_EQ(acc[i], dst[i] ^ SlowMul(coef, src[i])) << coef << " byte " << i;
      ASSERT_EQ(scaled[i], SlowMul(coef, src[i])) << coef << " byte " << i;
    }
  }
}

}  // namespace
}  // namespace tolva::device
