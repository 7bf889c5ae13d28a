/*
 * Checks the stripe mapping in two ways: against tables worked out by hand for chosen blocks, and
 * by walking whole small groups to prove that no two blocks or copies share a place. The tables go
 * through MapRange, so they also cover the virtual drive's offset and the range check, while the
 * mirror and whole-group tests call LocateBlock directly. The remaining tests cover splitting at
 * strip ends, rejected ranges, member sizes and limits, and reading a group record.
 */
#include "engine/gpu/device/stripe_map.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace tolva::device {
namespace {

// For arguments that MakeGeometry must accept; refusals are tested by calling MakeGeometry
// directly.
StripeGeometry Geometry(uint16_t mode, int members, uint64_t block_num, uint32_t strip = 1) {
  StripeGeometry g;
  EXPECT_TRUE(MakeGeometry(mode, members, block_num, strip, &g));
  return g;
}

// Where one VD block lies: written out by hand from the layout rules.
struct Where {
  // Counted from the start of the virtual drive, unlike member_block and row, which count from the
  // start of the member and of the group.
  uint64_t vd_block;
  int member;
  uint64_t member_block;
  int p;
  int q;
  uint64_t row;
};

// Maps each block as a request of its own with room for a single piece, so a result other than 1
// means an error or a wrong split. ASSERT_EQ leaves only this helper, at the first such entry; the
// EXPECT lines let the other fields be compared too.
void ExpectTable(const StripeGeometry& g, const VdExtent& vd, const std::vector<Where>& table) {
  for (const Where& w : table) {
    SCOPED_TRACE(testing::Message() << "vd block " << w.vd_block);
    StripePiece piece;
    ASSERT_EQ(MapRange(g, vd, w.vd_block, 1, &piece, 1), 1);
    EXPECT_EQ(piece.member, w.member);
    EXPECT_EQ(piece.member_block, w.member_block);
    EXPECT_EQ(piece.p_member, w.p);
    EXPECT_EQ(piece.q_member, w.q);
    EXPECT_EQ(piece.row, w.row);
    EXPECT_EQ(piece.group_block, vd.first_block + w.vd_block);
  }
}

TEST(StripeMap, Raid5RotatesParityLeftFromTheLastMember) {
  // Four members; the VD starts after the skipped head row (3 blocks).
  // Row r: P on member 3 - r mod 4, data strips on the members after it.
  const StripeGeometry g = Geometry(kModeRaid5, 4, 3000);
  // Virtual block 5 is group block 8: 8 / 3 gives row 2, strip 2. P is 3 - 2 = 1, so the data lies
  // on member (1 + 1 + 2) % 4 = 0.
  ExpectTable(g, {3, 300},
              {
                  {0, 3, 1, 2, -1, 1},  // row 1: P 2, data 3 0 1
                  {1, 0, 1, 2, -1, 1},
                  {2, 1, 1, 2, -1, 1},
                  {3, 2, 2, 1, -1, 2},  // row 2: P 1, data 2 3 0
                  {5, 0, 2, 1, -1, 2},
                  {6, 1, 3, 0, -1, 3},  // row 3: P 0, data 1 2 3
                  {8, 3, 3, 0, -1, 3},
                  {9, 0, 4, 3, -1, 4},  // row 4: as row 0
              });
}

TEST(StripeMap, Raid6PutsQAfterP) {
  // Five members, three data strips a row: P on 4 - r mod 5, Q after it.
  const StripeGeometry g = Geometry(kModeRaid6, 5, 3000);
  // Block 6 is row 2, strip 0: P is 4 - 2 = 2, Q is 3, and the data goes to (2 + 2 + 0) % 5 =
  // member 4, the wrap past Q that this layout must get right.
  ExpectTable(g, {0, 300},
              {
                  {0, 1, 0, 4, 0, 0},  // row 0: P 4, Q 0, data 1 2 3
                  {2, 3, 0, 4, 0, 0},
                  {3, 0, 1, 3, 4, 1},  // row 1: P 3, Q 4, data 0 1 2
                  {5, 2, 1, 3, 4, 1},
                  {6, 4, 2, 2, 3, 2},  // row 2: P 2, Q 3, data 4 0 1
                  {8, 1, 2, 2, 3, 2},
                  {12, 2, 4, 0, 1, 4},  // row 4: P 0, Q 1, data 2 3 4
                  {14, 4, 4, 0, 1, 4},
              });
}

TEST(StripeMap, Raid0WithWideStrips) {
  // Three members, strips of two blocks: strips 0 1 2 on members 0 1 2.
  const StripeGeometry g = Geometry(kModeRaid0, 3, 600, 2);
  // Block 13 is the second block of strip number 6, which is row 2, strip 0; its member block is 2
  // * 2 + 1 = 5.
  ExpectTable(g, {0, 600},
              {
                  {0, 0, 0, -1, -1, 0},
                  {1, 0, 1, -1, -1, 0},
                  {2, 1, 0, -1, -1, 0},
                  {5, 2, 1, -1, -1, 0},
                  {6, 0, 2, -1, -1, 1},
                  {11, 2, 3, -1, -1, 1},
                  {13, 0, 5, -1, -1, 2},
              });
}

TEST(StripeMap, MirrorsOfRaid1AndRaid10) {
  // RAID1 has one data strip a row, so with one-block strips the row, the group block and the
  // member block are all the same number.
  const StripeGeometry r1 = Geometry(kModeRaid1, 3, 1000);
  StripePiece piece = LocateBlock(r1, 777);
  EXPECT_EQ(piece.member, 0);
  EXPECT_EQ(piece.member_block, 777u);
  EXPECT_EQ(piece.mirror_mask, 0b110u);
  EXPECT_EQ(piece.mirror_block, 777u);

  // Four members of 10 primary blocks each: pairs 0-3 and 1-2, copies in the
  // second half of the partner.
  const StripeGeometry r10 = Geometry(kModeRaid10, 4, 40);
  EXPECT_EQ(r10.mirror_base, 10u);
  EXPECT_EQ(r10.member_blocks, 20u);
  struct Case {
    uint64_t block;
    int member;
    uint64_t member_block;
    uint32_t mirror_mask;
  };
  // Block 6 is row 1, strip 2, so member 2 holds it at block 1; the partner is 4 - 1 - 2 = 1,
  // which sets bit 1 of the mask.
  for (const Case& c : {Case{0, 0, 0, 0b1000}, Case{1, 1, 0, 0b0100}, Case{6, 2, 1, 0b0010},
                        Case{39, 3, 9, 0b0001}}) {
    piece = LocateBlock(r10, c.block);
    EXPECT_EQ(piece.member, c.member) << c.block;
    EXPECT_EQ(piece.member_block, c.member_block) << c.block;
    EXPECT_EQ(piece.mirror_mask, c.mirror_mask) << c.block;
    EXPECT_EQ(piece.mirror_block, 10 + c.member_block) << c.block;
    EXPECT_EQ(piece.p_member, -1);
  }
  EXPECT_EQ(MirrorPartner(r10, 1), 2);
  EXPECT_EQ(MirrorPartner(r1, 1), -1);
}

// Every data block has a place of its own, no data lands on a parity
// member, and parity rotates over all members.
TEST(StripeMap, EveryModeMapsDataOntoDistinctPlaces) {
  struct Case {
    uint16_t mode;
    int members;
    uint32_t strip;
  };
  // Includes the smallest member counts for RAID0, RAID10, RAID5 and RAID6, and RAID6 at the
  // 32-member limit, where indexes and mask bits reach their highest values.
  for (const Case& c : {Case{kModeRaid0, 1, 1}, Case{kModeRaid0, 4, 4}, Case{kModeRaid10, 6, 1},
                        Case{kModeRaid10, 2, 2}, Case{kModeRaid5, 3, 1}, Case{kModeRaid5, 7, 2},
                        Case{kModeRaid6, 4, 1}, Case{kModeRaid6, 32, 1}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " n " << c.members);
    // Worked out here and not read from the geometry, so that a wrong data_count shows up in the
    // row count. The formula does not fit RAID1, which is not among the cases.
    const int data = c.members - (c.mode == kModeRaid5 ? 1 : c.mode == kModeRaid6 ? 2 : 0);
    // Two full turns of the parity rotation, so each member must hold P in exactly two rows.
    const uint64_t rows = 2 * c.members;
    const StripeGeometry g = Geometry(c.mode, c.members, rows * data * c.strip, c.strip);
    ASSERT_EQ(g.row_count, rows);
    std::set<std::pair<int, uint64_t>> used;
    std::vector<int> parity_rows(c.members);
    for (uint64_t b = 0; b < g.block_num; ++b) {
      const StripePiece piece = LocateBlock(g, b);
      ASSERT_LT(piece.member_block, g.member_blocks);
      // insert reports false when the place is already taken, which is how two blocks mapped to
      // one place are caught. Copies go into the same set, so they may not overlap primary data
      // either.
      ASSERT_TRUE(used.insert({piece.member, piece.member_block}).second) << "block " << b;
      for (uint32_t m = 0; m < 32; ++m) {
        if (piece.mirror_mask & (1u << m)) {
          ASSERT_TRUE(used.insert({int(m), piece.mirror_block}).second) << "copy of " << b;
        }
      }
      ASSERT_NE(piece.member, piece.p_member);
      ASSERT_NE(piece.member, piece.q_member);
      // MemberRole must undo what DataMember did for the same row.
      ASSERT_EQ(MemberRole(g, piece.row, piece.member), piece.strip);
      if (piece.p_member >= 0) {
        ASSERT_EQ(MemberRole(g, piece.row, piece.p_member), kRoleP);
        // Counts a row only at its first block; otherwise P would be counted once for every data
        // block. With seven RAID5 members and strips of 2, that is every 12th block.
        if (b % (data * c.strip) == 0) ++parity_rows[piece.p_member];
      }
      if (piece.q_member >= 0) {
        ASSERT_NE(piece.q_member, piece.p_member);
        ASSERT_EQ(MemberRole(g, piece.row, piece.q_member), kRoleQ);
      }
    }
    // RAID10 fills two places per block, the primary and one copy; the other cases fill one.
    EXPECT_EQ(used.size(), g.block_num * (c.mode == kModeRaid10 ? 2 : 1));
    if (g.parity_count > 0) {
      for (int m = 0; m < c.members; ++m) EXPECT_EQ(parity_rows[m], 2) << "member " << m;
    }
  }
}

TEST(StripeMap, RangeSplitsAtStripBoundaries) {
  const StripeGeometry g = Geometry(kModeRaid5, 4, 3000, 4);  // rows of 12 blocks
  StripePiece pieces[8];
  // VD at group block 12; blocks 2 .. 12 of it: strips [2,4) [4,8) [8,12) [12,13).
  ASSERT_EQ(MapRange(g, {12, 120}, 2, 11, pieces, 8), 4);
  const uint32_t counts[] = {2, 4, 4, 1}, buffers[] = {0, 2, 6, 10};
  const int members[] = {3, 0, 1, 2};  // row 1: P 2, data 3 0 1; row 2: P 1, data 2 3 0
  const uint64_t blocks[] = {6, 4, 4, 8};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].block_count, counts[i]);
    EXPECT_EQ(pieces[i].buffer_block, buffers[i]);
    EXPECT_EQ(pieces[i].member, members[i]);
    EXPECT_EQ(pieces[i].member_block, blocks[i]);
  }
  EXPECT_EQ(pieces[3].row, 2u);
  EXPECT_EQ(pieces[3].p_member, 1);
}

TEST(StripeMap, RangeErrors) {
  const StripeGeometry g = Geometry(kModeRaid0, 2, 100);
  StripePiece pieces[4];
  // Block 19 is the last of a 20-block drive, the edge that must still be accepted.
  EXPECT_EQ(MapRange(g, {10, 20}, 19, 1, pieces, 4), 1);
  EXPECT_EQ(MapRange(g, {10, 20}, 19, 2, pieces, 4), kMapOutOfRange);  // past the VD
  EXPECT_EQ(MapRange(g, {10, 20}, 20, 1, pieces, 4), kMapOutOfRange);
  EXPECT_EQ(MapRange(g, {10, 20}, 0, 0, pieces, 4), kMapOutOfRange);
  // Group block 90 exists, but the drive as a whole would end at 110 in a group of 100, so even
  // its first block is refused.
  EXPECT_EQ(MapRange(g, {90, 20}, 0, 1, pieces, 4), kMapOutOfRange);  // VD past the group
  // Adding 4 to this start would wrap round to 2 and look valid; the check has to refuse it
  // without that sum.
  EXPECT_EQ(MapRange(g, {10, 20}, ~0ull - 1, 4, pieces, 4), kMapOutOfRange);
  // Five one-block strips need five pieces and only four fit.
  EXPECT_EQ(MapRange(g, {10, 20}, 0, 5, pieces, 4), kMapTooManyPieces);
}

TEST(StripeMap, GeometryOfEachModeAndItsLimits) {
  // The member sizes a group needs: B / data strips, RAID10 twice B / n.
  struct Case {
    uint16_t mode;
    int members;
    uint64_t block_num;
    int data;
    uint64_t member_blocks;
  };
  // The last case ends inside a row: 301 blocks over two data strips need 151 rows. RAID10 needs
  // 400 / 4 = 100 blocks, doubled for the copies.
  for (const Case& c : {Case{kModeRaid0, 4, 400, 4, 100}, Case{kModeRaid1, 2, 400, 1, 400},
                        Case{kModeRaid10, 4, 400, 4, 200}, Case{kModeRaid5, 4, 300, 3, 100},
                        Case{kModeRaid6, 4, 250000, 2, 125000}, Case{kModeRaid5, 3, 301, 2, 151}}) {
    const StripeGeometry g = Geometry(c.mode, c.members, c.block_num);
    EXPECT_EQ(g.data_count, c.data) << c.mode;
    EXPECT_EQ(g.member_blocks, c.member_blocks) << c.mode;
  }
  StripeGeometry g;
  // 0 and 6 lie just outside the mode numbers 1 to 5.
  EXPECT_FALSE(MakeGeometry(0, 4, 100, 1, &g));
  EXPECT_FALSE(MakeGeometry(6, 4, 100, 1, &g));
  EXPECT_FALSE(MakeGeometry(kModeRaid0, 0, 100, 1, &g));
  EXPECT_FALSE(MakeGeometry(kModeRaid0, 33, 100, 1, &g));
  EXPECT_FALSE(MakeGeometry(kModeRaid1, 1, 100, 1, &g));
  EXPECT_FALSE(MakeGeometry(kModeRaid10, 3, 100, 1, &g));
  EXPECT_FALSE(MakeGeometry(kModeRaid5, 2, 100, 1, &g));
  EXPECT_FALSE(MakeGeometry(kModeRaid6, 3, 100, 1, &g));
  EXPECT_FALSE(MakeGeometry(kModeRaid5, 4, 0, 1, &g));
  EXPECT_FALSE(MakeGeometry(kModeRaid5, 4, 100, 0, &g));
  // Four RAID5 members have data strips 0 to 2, so strip 3 is one past the end, as member 4 is in
  // the next check.
  EXPECT_EQ(DataMember(Geometry(kModeRaid5, 4, 30), 0, 3), -1);
  EXPECT_EQ(MemberRole(Geometry(kModeRaid5, 4, 30), 0, 4), kRoleNone);
}

TEST(StripeMap, GeometryFromTheGroupRecord) {
  uint8_t record[288] = {};
  record[0] = kModeRaid6;  // mode, 16-bit
  record[4] = 5;           // members
  const uint64_t blocks = 0x123456789ull;
  // Stores the lowest byte, 0x89, at offset 16. The value needs 33 bits, so a reader that took
  // only four bytes would fail the comparison.
  for (int i = 0; i < 8; ++i) record[16 + i] = static_cast<uint8_t>(blocks >> (8 * i));
  StripeGeometry g;
  ASSERT_TRUE(GeometryFromRecord(record, &g));
  EXPECT_EQ(g.mode, kModeRaid6);
  EXPECT_EQ(g.member_count, 5);
  EXPECT_EQ(g.parity_count, 2);
  EXPECT_EQ(g.block_num, blocks);
  EXPECT_EQ(g.strip_blocks, 1u);
  record[4] = 0;  // an inactive record
  EXPECT_FALSE(GeometryFromRecord(record, &g));
  // A 4096-byte block holds eight 512-byte sectors, so block 3 starts at LBA 24; with 4096-byte
  // sectors the two numbers agree.
  EXPECT_EQ(MemberLba(3, 9), 24u);
  EXPECT_EQ(MemberLba(3, 12), 3u);
}

}  // namespace
}  // namespace tolva::device
