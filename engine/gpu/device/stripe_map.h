// The stripe geometry of a drive group and the mapping of virtual-drive
// blocks onto its members. Device code: plain arithmetic, no allocation.
//
// Units: a group block is 4096 bytes; a member block is the same 4096 bytes
// at the same position on the member, so a member block b is the member's
// LBA b << (12 - lba_shift). Group data starts at member block 0.
//
// A stripe row holds one strip on each member; a strip is `strip_blocks`
// consecutive member blocks. Layouts:
//  RAID0   strip k of row r on member k, row r at member block r * strip.
//  RAID1   every member holds group block b at member block b; member 0 is
//          the primary, the others the mirrors.
//  RAID10  striped over all n members like RAID0 (the primary copies, in
//          the first half of each member); the copy of member m's block lies
//          on member n-1-m at the same block plus `mirror_base` (the second
//          half), so members m and n-1-m form a mirror pair.
//  RAID5   rotating parity, left-symmetric: P of row r on member
//          n-1 - (r mod n); data strip k on member (P + 1 + k) mod n.
//  RAID6   P as for RAID5, Q on member (P + 1) mod n; data strip k on member
//          (P + 2 + k) mod n.

#ifndef TOLVA_ENGINE_GPU_DEVICE_STRIPE_MAP_H_
#define TOLVA_ENGINE_GPU_DEVICE_STRIPE_MAP_H_

#include <cstdint>

namespace tolva::device {

// The mode numbers of the group record (the drive-group mode values).
constexpr uint16_t kModeRaid0 = 1;
constexpr uint16_t kModeRaid1 = 2;
constexpr uint16_t kModeRaid10 = 3;
constexpr uint16_t kModeRaid5 = 4;
constexpr uint16_t kModeRaid6 = 5;

constexpr int kMaxMembers = 32;
constexpr uint32_t kGroupBlockBytes = 4096;
constexpr int kGroupBlockShift = 12;

struct StripeGeometry {
  uint16_t mode = 0;
  uint8_t member_count = 0;  // n
  uint8_t parity_count = 0;  // 0; 1 for RAID5 (P); 2 for RAID6 (P and Q)
  uint8_t data_count = 0;    // data strips per row: n; 1 for RAID1; n-1; n-2
  uint32_t strip_blocks = 1;
  uint64_t block_num = 0;      // group capacity in group blocks
  uint64_t row_count = 0;      // stripe rows that hold the capacity
  uint64_t mirror_base = 0;    // RAID10: member block where the copies start
  uint64_t member_blocks = 0;  // blocks every member must provide
};

// Builds the geometry of a group; false (and `out` untouched) for an unknown
// mode, a member count the mode cannot use (RAID0 >= 1, RAID1 >= 2, RAID10
// even and >= 2, RAID5 >= 3, RAID6 >= 4, all <= 32), a zero strip or a zero
// capacity. A capacity that ends inside a row still counts the whole row in
// `row_count` and `member_blocks`.
bool MakeGeometry(uint16_t mode, int member_count, uint64_t block_num, uint32_t strip_blocks,
                  StripeGeometry* out);

// The same from a drive group's 288-byte IPC record (mode at 0, member count
// at 4, capacity at 16, little-endian), with one-block strips.
bool GeometryFromRecord(const uint8_t* record, StripeGeometry* out);

// Member block where stripe row `row` starts.
inline uint64_t RowMemberBlock(const StripeGeometry& g, uint64_t row) {
  return row * g.strip_blocks;
}

// Group blocks per stripe row, and the first group block of a row.
inline uint64_t RowGroupBlocks(const StripeGeometry& g) {
  return uint64_t{g.data_count} * g.strip_blocks;
}
inline uint64_t RowFirstGroupBlock(const StripeGeometry& g, uint64_t row) {
  return row * RowGroupBlocks(g);
}

// The member that holds data strip `strip` (0 .. data_count-1) of a row; for
// RAID1 the primary (member 0).
int DataMember(const StripeGeometry& g, uint64_t row, int strip);

// Members holding P and Q of a row, -1 where the mode has none.
int ParityMember(const StripeGeometry& g, uint64_t row);
int QMember(const StripeGeometry& g, uint64_t row);

// What a member holds in a row: the data strip index (>= 0), or one of these.
// For RAID10 this is the member's first half; its second half holds its
// partner's strips of the same rows.
constexpr int kRoleP = -1;
constexpr int kRoleQ = -2;
constexpr int kRoleMirror = -3;  // RAID1 members other than 0
constexpr int kRoleNone = -4;    // member index out of range
int MemberRole(const StripeGeometry& g, uint64_t row, int member);

// RAID10 partner of a member (n-1-m), -1 for other modes.
int MirrorPartner(const StripeGeometry& g, int member);

// One run of a request that lies in one strip of one member.
struct StripePiece {
  uint32_t buffer_block = 0;  // offset of the run within the request, blocks
  uint32_t block_count = 0;   // 1 .. strip_blocks
  uint64_t group_block = 0;   // first group block of the run
  uint64_t row = 0;           // stripe row
  int8_t strip = 0;           // data strip index within the row
  int8_t member = 0;          // member holding the data (RAID1: member 0)
  int8_t p_member = -1;       // RAID5/6
  int8_t q_member = -1;       // RAID6
  uint64_t member_block = 0;  // first block of the run on `member`
  uint32_t mirror_mask = 0;   // bit m: member m holds a copy (RAID1, RAID10)
  uint64_t mirror_block = 0;  // first block of the copies on those members
};

// Locates one group block (below `block_num`, not checked) as a piece of
// one block.
StripePiece LocateBlock(const StripeGeometry& g, uint64_t group_block);

// Walks a request piece by piece, in address order.
struct StripeCursor {
  uint64_t next_group_block = 0;
  uint32_t remaining = 0;  // blocks still to map
  uint32_t buffer_block = 0;
};

// A virtual drive's extent in its group, in group blocks.
struct VdExtent {
  uint64_t first_block = 0;
  uint64_t block_num = 0;
};

// Starts a cursor over `block_count` blocks at VD block `vd_block`; false
// when the range is empty, crosses the end of the VD or of the group.
bool StartCursor(const StripeGeometry& g, const VdExtent& vd, uint64_t vd_block,
                 uint32_t block_count, StripeCursor* cursor);

// Fills `piece` with the next run and advances; false when nothing is left.
bool NextPiece(const StripeGeometry& g, StripeCursor* cursor, StripePiece* piece);

// Maps a whole request into `pieces`: the piece count, or one of the errors.
constexpr int kMapOutOfRange = -1;  // empty, or past the end of the VD or group
constexpr int kMapTooManyPieces = -2;
int MapRange(const StripeGeometry& g, const VdExtent& vd, uint64_t vd_block, uint32_t block_count,
             StripePiece* pieces, int max_pieces);

// Member LBA of a member block for a member of 2^lba_shift-byte sectors
// (lba_shift 9 to 12).
inline uint64_t MemberLba(uint64_t member_block, unsigned lba_shift) {
  return member_block << (kGroupBlockShift - lba_shift);
}

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_STRIPE_MAP_H_
