/*
 * Reduces a drive group to a small geometry and then places its blocks on members by arithmetic
 * alone, with no state beyond the caller's cursor. MakeGeometry is the gate: the mapping functions
 * divide by member_count, data_count or strip_blocks without checking, so they need a geometry it
 * accepted. A request passes through StartCursor, which checks its range once, and then NextPiece,
 * which widens the one-block answer of LocateBlock to the end of the strip or of the request.
 * MapRange joins the two for callers that want an array.
 */
#include "engine/gpu/device/stripe_map.h"

namespace tolva::device {

namespace {

bool MemberCountFits(uint16_t mode, int n) {
  if (n < 1 || n > kMaxMembers) return false;
  switch (mode) {
    case kModeRaid0:
      return true;
    case kModeRaid1:
      return n >= 2;
    case kModeRaid10:
      return n >= 2 && n % 2 == 0;
    case kModeRaid5:
      return n >= 3;
    case kModeRaid6:
      return n >= 4;
    default:
      return false;
  }
}

int DataCount(uint16_t mode, int n) {
  switch (mode) {
    case kModeRaid1:
      return 1;
    case kModeRaid5:
      return n - 1;
    case kModeRaid6:
      return n - 2;
    // RAID10 counts all n members, since its copies use the second half of each member and take no
    // strip away from a row.
    default:
      return n;
  }
}

uint64_t LoadLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Going from the highest byte down makes the result independent of host byte order and of
  // alignment: bytes 34 12 give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// P of a row: one member to the left per row, starting on the last member.
int RotatingP(const StripeGeometry& g, uint64_t row) {
  // With four members, rows 0 to 4 give 3, 2, 1, 0, 3.
  return g.member_count - 1 - static_cast<int>(row % g.member_count);
}

}  // namespace

bool MakeGeometry(uint16_t mode, int member_count, uint64_t block_num, uint32_t strip_blocks,
                  StripeGeometry* out) {
  if (!MemberCountFits(mode, member_count) || strip_blocks == 0 || block_num == 0) return false;
  StripeGeometry g;
  g.mode = mode;
  g.member_count = static_cast<uint8_t>(member_count);
  g.parity_count = mode == kModeRaid5 ? 1 : mode == kModeRaid6 ? 2 : 0;
  g.data_count = static_cast<uint8_t>(DataCount(mode, member_count));
  g.strip_blocks = strip_blocks;
  g.block_num = block_num;
  // RowGroupBlocks reads data_count and strip_blocks, so both must be set before this point.
  const uint64_t row_blocks = RowGroupBlocks(g);
  // Rounding up by the remainder avoids adding to block_num, which could wrap. 301 blocks in rows
  // of 2 give 150 + 1 = 151 rows.
  g.row_count = block_num / row_blocks + (block_num % row_blocks != 0 ? 1 : 0);
  g.member_blocks = g.row_count * strip_blocks;
  if (mode == kModeRaid10) {
    // mirror_base must be taken before the doubling: 40 blocks on four members make 10 rows, so
    // copies start at 10 and each member provides 20.
    g.mirror_base = g.member_blocks;
    g.member_blocks *= 2;
  }
  *out = g;
  return true;
}

bool GeometryFromRecord(const uint8_t* record, StripeGeometry* out) {
  const auto mode = static_cast<uint16_t>(LoadLe(record, 2));
  const int members = record[4];
  const uint64_t block_num = LoadLe(record + 16, 8);
  return MakeGeometry(mode, members, block_num, 1, out);
}

int DataMember(const StripeGeometry& g, uint64_t row, int strip) {
  if (strip < 0 || strip >= g.data_count) return -1;
  switch (g.mode) {
    case kModeRaid1:
      return 0;
    case kModeRaid5:
      // strip ends at n-2, so the sum never comes back round to P. With n = 4 and row 1, P is 2
      // and strips 0, 1, 2 fall on members 3, 0, 1.
      return (RotatingP(g, row) + 1 + strip) % g.member_count;
    case kModeRaid6:
      return (RotatingP(g, row) + 2 + strip) % g.member_count;
    default:
      return strip;
  }
}

int ParityMember(const StripeGeometry& g, uint64_t row) {
  return g.parity_count >= 1 ? RotatingP(g, row) : -1;
}

int QMember(const StripeGeometry& g, uint64_t row) {
  return g.parity_count == 2 ? (RotatingP(g, row) + 1) % g.member_count : -1;
}

int MemberRole(const StripeGeometry& g, uint64_t row, int member) {
  const int n = g.member_count;
  if (member < 0 || member >= n) return kRoleNone;
  switch (g.mode) {
    case kModeRaid1:
      return member == 0 ? 0 : kRoleMirror;
    case kModeRaid5: {
      const int p = RotatingP(g, row);
      if (member == p) return kRoleP;
      // Inverse of DataMember. Adding n keeps the dividend from going negative, because % takes
      // its sign: n = 4, P = 2, member 0 gives (0 - 3 + 4) % 4 = strip 1.
      return (member - p - 1 + n) % n;
    }
    case kModeRaid6: {
      const int p = RotatingP(g, row);
      if (member == p) return kRoleP;
      if (member == (p + 1) % n) return kRoleQ;
      // With P and Q already handled the difference can reach -n, as for n = 5, P = 4, member 1:
      // (1 - 6 + 10) % 5 = strip 0.
      return (member - p - 2 + 2 * n) % n;
    }
    default:
      return member;
  }
}

int MirrorPartner(const StripeGeometry& g, int member) {
  if (g.mode != kModeRaid10 || member < 0 || member >= g.member_count) return -1;
  return g.member_count - 1 - member;
}

StripePiece LocateBlock(const StripeGeometry& g, uint64_t group_block) {
  const uint64_t strip_number = group_block / g.strip_blocks;
  const uint64_t in_strip = group_block % g.strip_blocks;
  StripePiece piece;
  piece.block_count = 1;
  piece.group_block = group_block;
  piece.row = strip_number / g.data_count;
  piece.strip = static_cast<int8_t>(strip_number % g.data_count);
  piece.member = static_cast<int8_t>(DataMember(g, piece.row, piece.strip));
  piece.p_member = static_cast<int8_t>(ParityMember(g, piece.row));
  piece.q_member = static_cast<int8_t>(QMember(g, piece.row));
  piece.member_block = RowMemberBlock(g, piece.row) + in_strip;
  if (g.mode == kModeRaid1) {
    // A 32-bit shift by 32 is undefined, hence the separate case for 32 members. Clearing bit 0
    // leaves out the primary: three members give 0b110.
    piece.mirror_mask = (g.member_count == 32 ? ~0u : (1u << g.member_count) - 1) & ~1u;
    piece.mirror_block = piece.member_block;
  } else if (g.mode == kModeRaid10) {
    piece.mirror_mask = 1u << MirrorPartner(g, piece.member);
    piece.mirror_block = g.mirror_base + piece.member_block;
  }
  return piece;
}

bool StartCursor(const StripeGeometry& g, const VdExtent& vd, uint64_t vd_block,
                 uint32_t block_count, StripeCursor* cursor) {
  // The subtraction runs only once vd_block is known to be below the size, so it cannot wrap,
  // whereas vd_block + block_count could.
  if (block_count == 0 || vd_block >= vd.block_num || block_count > vd.block_num - vd_block)
    return false;
  if (vd.first_block >= g.block_num || vd.block_num > g.block_num - vd.first_block) return false;
  cursor->next_group_block = vd.first_block + vd_block;
  cursor->remaining = block_count;
  cursor->buffer_block = 0;
  return true;
}

bool NextPiece(const StripeGeometry& g, StripeCursor* cursor, StripePiece* piece) {
  if (cursor->remaining == 0) return false;
  *piece = LocateBlock(g, cursor->next_group_block);
  // A run may start inside a strip: with strips of 4, group block 14 is at offset 2 and leaves 2
  // blocks.
  const uint64_t left_in_strip = g.strip_blocks - cursor->next_group_block % g.strip_blocks;
  const uint32_t run =
      left_in_strip < cursor->remaining ? static_cast<uint32_t>(left_in_strip) : cursor->remaining;
  piece->block_count = run;
  piece->buffer_block = cursor->buffer_block;
  cursor->next_group_block += run;
  cursor->remaining -= run;
  cursor->buffer_block += run;
  return true;
}

int MapRange(const StripeGeometry& g, const VdExtent& vd, uint64_t vd_block, uint32_t block_count,
             StripePiece* pieces, int max_pieces) {
  StripeCursor cursor;
  if (!StartCursor(g, vd, vd_block, block_count, &cursor)) return kMapOutOfRange;
  int count = 0;
  StripePiece piece;
  while (NextPiece(g, &cursor, &piece)) {
    // Tested only after a further piece was found, so a request that exactly fills the array
    // succeeds. On overflow the first max_pieces entries have already been written.
    if (count == max_pieces) return kMapTooManyPieces;
    pieces[count++] = piece;
  }
  return count;
}

}  // namespace tolva::device
