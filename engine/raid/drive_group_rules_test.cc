// The pure rules of drive groups and virtual drives: sizes and alignment,
// the identity hash, the state table per mode, the kernel and GPU records.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/raid/drive_group_geometry.h"
#include "engine/raid/drive_group_records.h"
#include "engine/raid/drive_group_state.h"
#include "engine/raid/virtual_drive_record.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// Reads a value at a byte offset through memcpy, because fields such as the member words need not
// be aligned for T in a byte array. The caller must keep offset + sizeof(T) within the buffer.
template <typename T, typename Bytes>
T At(const Bytes& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

TEST(DriveGroupGeometry, SizesPerModeAndRefusedLayouts) {
  // Each requirement is 1200 blocks divided by the members' share, times 8 sectors per block.
  // RAID5 with 4 members has 3 data members, so 400 blocks each; RAID10 with 4 members has two
  // pairs, so 600 each although its data count is 4.
  const struct {
    int32_t mode;
    uint64_t members;
    int64_t data;
    uint64_t required;  // for 1200 blocks
  } kCases[] = {
      {tvapi::DGM_RAID0, 3, 3, 400 * 8},  {tvapi::DGM_RAID1, 2, 1, 1200 * 8},
      {tvapi::DGM_RAID10, 4, 4, 600 * 8}, {tvapi::DGM_RAID5, 4, 3, 400 * 8},
      {tvapi::DGM_RAID6, 5, 3, 400 * 8},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(data_pd_count(c.mode, c.members), c.data) << c.mode;
    EXPECT_EQ(required_pd_sectors(c.mode, c.members, 1200), c.required) << c.mode;
  }
  // RAID10 counts half a pair's span unless zeros are being written.
  EXPECT_EQ(member_sectors(tvapi::DGM_RAID10, 4, 1200, false), 300u * 8);
  // Two mirror pairs share 1200 blocks, so a member spans 600 blocks when zeros are written and
  // 300 otherwise.
  EXPECT_EQ(member_sectors(tvapi::DGM_RAID10, 4, 1200, true), 600u * 8);
  EXPECT_EQ(data_pd_count(99, 4), -1);

  // Member counts a mode cannot have give zero sizes, never a division by 0.
  const struct {
    int32_t mode;
    uint64_t members;
  } kRefused[] = {{tvapi::DGM_RAID0, 0},  {tvapi::DGM_RAID1, 1}, {tvapi::DGM_RAID10, 3},
                  {tvapi::DGM_RAID10, 0}, {tvapi::DGM_RAID5, 2}, {tvapi::DGM_RAID5, 1},
                  {tvapi::DGM_RAID6, 3},  {tvapi::DGM_RAID6, 2}, {99, 4}};
  for (const auto& r : kRefused) {
    // Starting from a nonzero value proves that a refused layout still writes zero through the
    // pointer.
    uint64_t rounded = 1;
    EXPECT_FALSE(drive_group_layout_valid(r.mode, r.members)) << r.mode << "/" << r.members;
    EXPECT_EQ(required_pd_sectors(r.mode, r.members, 1200), 0u);
    EXPECT_EQ(member_sectors(r.mode, r.members, 1200, false), 0u);
    EXPECT_EQ(align_vd_blocks(r.mode, r.members, 16384, &rounded), 0u);
    EXPECT_EQ(rounded, 0u);
    EXPECT_EQ(DriveGroupBlocks(r.mode, 1 << 20, r.members), 0u);
  }
}

TEST(DriveGroupGeometry, AlignsToWholeStripeRows) {
  uint64_t rounded = 0;
  // A row holds 3 data members x 4096 = 12288 bytes. 16384 bytes need two rows, which is 24576
  // bytes or 6 blocks.
  EXPECT_EQ(align_vd_blocks(tvapi::DGM_RAID5, 4, 16384, &rounded), 6u);
  EXPECT_EQ(rounded, 24576u);
  // An exact multiple of the row size must not gain another row.
  EXPECT_EQ(align_vd_blocks(tvapi::DGM_RAID5, 4, 12288, &rounded), 3u);
  EXPECT_EQ(rounded, 12288u);
  // A single byte still takes a whole row, here one block because a mirror has one data member; a
  // size of zero stays zero.
  EXPECT_EQ(align_vd_blocks(tvapi::DGM_RAID1, 2, 1, &rounded), 1u);
  EXPECT_EQ(align_vd_blocks(tvapi::DGM_RAID0, 3, 0, &rounded), 0u);
}

TEST(DriveGroupGeometry, VirtualDriveIdentityIsFnv1aOfTheDecimalText) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  std::vector<std::string> guids = {"nqn.a", "nqn.b"};
  std::string id = make_vd_identity(tvapi::DGM_RAID1, guids, 0, 6);
  // The hashed text has no separators: mode 2, both guids, vd id 0 and size 6 run together.
  // Changing the order or adding a delimiter would give different identities for the same inputs.
  EXPECT_EQ(id, fmt::format("{:016X}", fnv1a64("2nqn.anqn.b06")));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(id, make_vd_identity(tvapi::DGM_RAID1, guids, 0, 6));
  // The vd id is the one input that differs here, so two drives of equal size on the same group
  // get distinct identities.
  EXPECT_NE(id, make_vd_identity(tvapi::DGM_RAID1, guids, 1, 6));
}

// Members from a compact text: o online, r rebuilding (stale), s offline and
// stale, x offline.
std::vector<MemberCondition> Members(const char* text) {
  std::vector<MemberCondition> members;
  for (const char* c = text; *c; ++c) {
    MemberCondition m;
    m.state = (*c == 'o')   ? tvapi::PDS_ONLINE
              : (*c == 'r') ? tvapi::PDS_REBUILD
                            : tvapi::PDS_OFFLINE;
    // Staleness is independent of the state: 's' and 'x' are both offline, but the stale one can
    // turn a verdict from offline into failed.
    m.stale = (*c == 'r' || *c == 's');
    members.push_back(m);
  }
  return members;
}

// Member order matters in these rows. RAID10 pairs the first member with the last, so "xoox" loses
// a whole pair and is offline, while "xxoo" loses one half of each pair and is degraded. For RAID5
// and RAID6 the limit is parity + 1 lost members, so RAID5 "roox" goes offline at its second loss
// even though the first member is rebuilding.
TEST(DriveGroupState, StateTablePerMode) {
  constexpr uint32_t kResync = tvapi::DGF_RESYNC, kInit = tvapi::DGF_INIT,
                     kRescue = tvapi::DGF_RESCUE, kBad = tvapi::DGF_INCONSISTENT;
  const struct {
    int32_t mode;
    uint32_t flags;
    const char* members;
    int32_t state;
  } kCases[] = {
      {tvapi::DGM_RAID5, 0, "oooo", tvapi::DGS_OPTIMAL},
      {tvapi::DGM_RAID5, 0, "xooo", tvapi::DGS_DEGRADED},
      {tvapi::DGM_RAID5, 0, "xxoo", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID5, 0, "rooo", tvapi::DGS_RECOVERY},
      {tvapi::DGM_RAID5, 0, "roox", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID5, kInit, "oooo", tvapi::DGS_INIT},
      {tvapi::DGM_RAID5, kResync, "oooo", tvapi::DGS_RESYNC},
      {tvapi::DGM_RAID5, kResync, "xooo", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID5, kResync, "sooo", tvapi::DGS_FAILED},
      // A rebuild that a stop interrupted goes on before the resync.
      {tvapi::DGM_RAID5, kResync, "rooo", tvapi::DGS_RECOVERY},
      {tvapi::DGM_RAID5, kResync, "rroo", tvapi::DGS_FAILED},
      {tvapi::DGM_RAID5, kResync, "roox", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID5, kInit, "rooo", tvapi::DGS_FAILED},
      {tvapi::DGM_RAID6, kResync, "orooo", tvapi::DGS_RECOVERY},
      {tvapi::DGM_RAID6, kResync, "rrooo", tvapi::DGS_RECOVERY},
      {tvapi::DGM_RAID6, kResync, "xrooo", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID6, kResync, "rxooo", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID6, 0, "xoooo", tvapi::DGS_PARTIALLY_DEGRADED},
      {tvapi::DGM_RAID6, 0, "xxooo", tvapi::DGS_DEGRADED},
      {tvapi::DGM_RAID6, 0, "xxxoo", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID6, 0, "rxooo", tvapi::DGS_RECOVERY},
      {tvapi::DGM_RAID6, 0, "xrooo", tvapi::DGS_RECOVERY},
      {tvapi::DGM_RAID1, 0, "oox", tvapi::DGS_PARTIALLY_DEGRADED},
      {tvapi::DGM_RAID1, 0, "ox", tvapi::DGS_DEGRADED},
      {tvapi::DGM_RAID1, 0, "xx", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID1, 0, "ss", tvapi::DGS_FAILED},
      {tvapi::DGM_RAID1, kResync, "ox", tvapi::DGS_DEGRADED},
      {tvapi::DGM_RAID1, kResync, "oo", tvapi::DGS_RESYNC},
      {tvapi::DGM_RAID10, 0, "xoox", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID10, 0, "xxoo", tvapi::DGS_DEGRADED},
      {tvapi::DGM_RAID10, 0, "sxoo", tvapi::DGS_DEGRADED},
      {tvapi::DGM_RAID10, 0, "soos", tvapi::DGS_FAILED},
      {tvapi::DGM_RAID10, 0, "xooo", tvapi::DGS_PARTIALLY_DEGRADED},
      {tvapi::DGM_RAID10, 0, "rooo", tvapi::DGS_RECOVERY},
      {tvapi::DGM_RAID0, 0, "oso", tvapi::DGS_FAILED},
      {tvapi::DGM_RAID0, 0, "oxo", tvapi::DGS_OFFLINE},
      {tvapi::DGM_RAID0, kRescue, "oro", tvapi::DGS_RESCUE},
      {tvapi::DGM_RAID0, kRescue, "oxo", tvapi::DGS_FAILED},
      {tvapi::DGM_RAID5, kBad, "oooo", tvapi::DGS_FAILED},
      {tvapi::DGM_RAID5, kBad | kRescue, "oooo", tvapi::DGS_RESCUE},
  };
  // The parity argument comes from parity_count_of, so these rows also depend on the geometry
  // rules giving 1 for RAID5 and 2 for RAID6.
  for (const auto& c : kCases) {
    StateVerdict v =
        evaluate_drive_group_state(c.mode, parity_count_of(c.mode), c.flags, Members(c.members));
    EXPECT_TRUE(v.decided) << c.mode << " " << c.members;
    EXPECT_EQ(v.state, c.state) << c.mode << " flags " << c.flags << " " << c.members;
  }
}

TEST(DriveGroupState, FlagRules) {
  constexpr uint32_t kBusy = tvapi::DGF_RESYNC | tvapi::DGF_INIT | tvapi::DGF_ZERO_INIT;
  // A failed resynchronisation marks the group inconsistent and ends the pass.
  StateVerdict v =
      evaluate_drive_group_state(tvapi::DGM_RAID5, 1, kBusy | tvapi::DGF_DIRTY, Members("sooo"));
  // The stale offline member is fatal while a pass is running, so the walk stops at it. Marking
  // the group inconsistent then clears the resync, init and zero-init flags together, and the
  // unrelated dirty flag survives.
  EXPECT_EQ(v.state, tvapi::DGS_FAILED);
  EXPECT_EQ(v.flags, tvapi::DGF_INCONSISTENT | tvapi::DGF_DIRTY);
  // An interrupted rebuild keeps the pass for after it.
  v = evaluate_drive_group_state(tvapi::DGM_RAID6, 2, tvapi::DGF_RESYNC | tvapi::DGF_DIRTY,
                                 Members("orooo"));
  // The rebuilding member is exempt from the fatal rule because no init is running, and RAID6
  // tolerates one loss. The resync flag has to survive, or the parity pass would not follow the
  // rebuild.
  EXPECT_EQ(v.state, tvapi::DGS_RECOVERY);
  EXPECT_EQ(v.flags, tvapi::DGF_RESYNC | tvapi::DGF_DIRTY);
  // A mirror with one usable copy gives up the resynchronisation.
  v = evaluate_drive_group_state(tvapi::DGM_RAID1, 0, tvapi::DGF_RESYNC, Members("ox"));
  EXPECT_EQ(v.state, tvapi::DGS_DEGRADED);
  // One online member is a single copy, below the two a mirror resync needs, so the flag is
  // dropped and the group runs degraded.
  EXPECT_EQ(v.flags, 0u);
  // A failed group without a pass is marked inconsistent too.
  v = evaluate_drive_group_state(tvapi::DGM_RAID0, 0, 0, Members("s"));
  EXPECT_EQ(v.flags, uint32_t{tvapi::DGF_INCONSISTENT});
  // Unknown modes and unexpected states leave the decision to the caller.
  v = evaluate_drive_group_state(42, 0, 0, Members("oo"));
  // An undecided verdict carries a reason, and its flags are not meant to replace those of the
  // group.
  EXPECT_FALSE(v.decided);
  EXPECT_EQ(v.reason, StateVerdict::Undecided::kUnknownMode);
  v = evaluate_drive_group_state(tvapi::DGM_RAID10, 0, tvapi::DGF_RESYNC, Members("xxxx"));
  // The first pair has no usable half, which ends the walk as offline. The resync flag is then
  // left alone instead of producing an unexpected-state verdict.
  EXPECT_EQ(v.state, tvapi::DGS_OFFLINE);  // offline: nothing to resynchronise
}

// Event codes tell the states apart, while the classes merge several of them: recovery shares
// class 2 with the degraded states. An unknown state has no event, hence code 0.
TEST(DriveGroupState, EventCodesAndStateClasses) {
  EXPECT_EQ(dg_state_event_code(tvapi::DGS_FAILED), 20000u);
  EXPECT_EQ(dg_state_event_code(tvapi::DGS_DEGRADED), 20002u);
  EXPECT_EQ(dg_state_event_code(tvapi::DGS_RESYNC), 20008u);
  EXPECT_EQ(dg_state_event_code(tvapi::DGS_UNKNOWN), 0u);
  EXPECT_EQ(dg_state_class(tvapi::DGS_OPTIMAL), 1u);
  EXPECT_EQ(dg_state_class(tvapi::DGS_RECOVERY), 2u);
  EXPECT_EQ(dg_state_class(tvapi::DGS_FAILED), 3u);
  EXPECT_EQ(dg_state_class(tvapi::DGS_INIT), 4u);
}

TEST(DriveGroupRecords, KernelRecordLayouts) {
  std::vector<uint32_t> words = {member_word(5, tvapi::PDS_ONLINE), member_word(6, 5)};
  EXPECT_EQ(words[0], 5u << 16 | 1u);
  auto create =
      build_dg_create_record(2, 123456789012ull, 1, tvapi::DGM_RAID5, tvapi::DGS_DEGRADED, words);
  EXPECT_EQ(At<int32_t>(create, 0), 2);
  EXPECT_EQ(At<uint64_t>(create, 8), 123456789012ull);
  EXPECT_EQ(create[16], 1);
  EXPECT_EQ(create[17], 2);
  EXPECT_EQ(At<uint32_t>(create, 20), 2u);
  EXPECT_EQ(At<int32_t>(create, 24), tvapi::DGM_RAID5);
  EXPECT_EQ(At<uint32_t>(create, 28), words[0]);
  EXPECT_EQ(At<uint32_t>(create, 32), words[1]);
  // Two member words end at 28 + 2 * 4 = 36, and everything after them must still be zero.
  for (size_t i = 36; i < 160; ++i) EXPECT_EQ(create[i], 0) << i;

  auto resume = build_dg_resume_record(3, tvapi::DGS_RESYNC, true, words);
  EXPECT_EQ(At<int32_t>(resume, 0), 3);
  // The resync state is stored as its class, 4, and not as the enum value.
  EXPECT_EQ(At<uint32_t>(resume, 4), 4u);
  EXPECT_EQ(At<uint32_t>(resume, 8), 1u);
  EXPECT_EQ(At<uint32_t>(resume, 12), words[0]);
  EXPECT_EQ(At<uint32_t>(resume, 16), words[1]);
  // The last of the 32 word slots starts at 12 + 4 * 31 = 136 and fills the record to its end at
  // 140.
  EXPECT_EQ(At<uint32_t>(resume, 136), 0u);
}

TEST(DriveGroupRecords, StagingRecordWritesOnlyMinimalFieldsWhenOffline) {
  // The 0xEE fill makes skipped bytes visible, which a zeroed page would hide.
  std::vector<uint8_t> page(4096, 0xEE);
  StagingRecord r;
  r.mode = tvapi::DGM_RAID5;
  r.block_num = 999;
  r.online = true;
  r.state = tvapi::DGS_OPTIMAL;
  r.readonly = true;
  r.speed = tvapi::RBS_HIGH;
  r.position = 77;
  r.members = {{5, 1, tvapi::PDT_FAKE | 0x40, 9, 6, 1}, {7, 5, tvapi::PDT_NVME_PCI, 12, 15, 2}};
  write_staging_record(page.data(), 1, r);
  // Records start at byte 1160 and are 288 bytes apart, so group 1 begins at 1448.
  const uint8_t* rec = page.data() + 1160 + 288;
  EXPECT_EQ(At<uint16_t>(page, 1160 + 288), tvapi::DGM_RAID5);
  EXPECT_EQ(At<uint16_t>(page, 1160 + 288 + 2), tvapi::DGS_OPTIMAL);
  EXPECT_EQ(rec[4], 2);
  EXPECT_EQ(rec[5], 0);
  EXPECT_EQ(rec[6], 0xEF);  // bit 0 set, the other bits untouched
  EXPECT_EQ(rec[7], 0);
  EXPECT_EQ(rec[8], 16);
  EXPECT_EQ(rec[9], 0xEE);  // not written
  EXPECT_EQ(At<uint64_t>(page, 1160 + 288 + 16), 999u);
  EXPECT_EQ(At<uint64_t>(page, 1160 + 288 + 24), 77u);
  EXPECT_EQ(rec[32], 5);
  EXPECT_EQ(rec[33], 1);
  EXPECT_EQ(rec[34], tvapi::PDT_FAKE | 0x40);
  EXPECT_EQ(rec[35], 9 << 4 | 6);
  EXPECT_EQ(At<uint32_t>(page, 1160 + 288 + 36), 1u);
  // The second member entry starts at 32 + 8 = 40 and its packed byte is at +3. Shift 12 and queue
  // length 15 give 0xCF, which fills both halves without one spilling into the other.
  EXPECT_EQ(rec[43], 12 << 4 | 15);
  EXPECT_EQ(page[1160], 0xEE);  // other groups untouched

  // Offline: mode, size and a zero member count; the state value stays.
  r.online = false;
  r.mode = tvapi::DGM_RAID6;
  r.block_num = 5;
  r.state = tvapi::DGS_OFFLINE;
  write_staging_record(page.data(), 1, r);
  EXPECT_EQ(At<uint16_t>(page, 1160 + 288), tvapi::DGM_RAID6);
  EXPECT_EQ(rec[4], 0);
  // The earlier online write left this value. The offline write returns before the state field, so
  // DGS_OFFLINE does not reach the page.
  EXPECT_EQ(At<uint16_t>(page, 1160 + 288 + 2), tvapi::DGS_OPTIMAL);
  EXPECT_EQ(At<uint64_t>(page, 1160 + 288 + 16), 5u);
}

TEST(VirtualDriveRecord, TransferLimitsPerMode) {
  // Every expected limit is a whole multiple of the data member count: 372 is 3 x 124 for RAID5
  // with 4 members, and 2040 is 17 x 120 with 18. RAID0 with 32 members expects 64 per member
  // where RAID0 with 3 expects 128. In the parity rows the stripe word is the data count minus
  // one, such as 16 - 1 = 15 for RAID6 with 18; elsewhere it is 0.
  const struct {
    int32_t mode;
    uint32_t members;
    uint32_t limit;
    uint8_t shift;
    uint32_t stripe;
  } kCases[] = {
      {tvapi::DGM_RAID5, 4, 372, 6, 2},    {tvapi::DGM_RAID6, 18, 1984, 8, 15},
      {tvapi::DGM_RAID5, 18, 2040, 8, 16}, {tvapi::DGM_RAID0, 3, 384, 6, 0},
      {tvapi::DGM_RAID10, 8, 1024, 8, 0},  {tvapi::DGM_RAID1, 2, 128, 5, 0},
      {tvapi::DGM_RAID0, 32, 2048, 9, 0},  {tvapi::DGM_RAID5, 3, 248, 5, 1},
  };
  for (const auto& c : kCases) {
    VdTransfer t = vd_transfer(c.mode, c.members, parity_count_of(c.mode));
    EXPECT_EQ(t.limit, c.limit) << c.mode << "/" << c.members;
    EXPECT_EQ(t.shift, c.shift) << c.mode << "/" << c.members;
    EXPECT_EQ(t.stripe_word, c.stripe) << c.mode << "/" << c.members;
  }
}

TEST(VirtualDriveRecord, IdentityNumbersFromTheHexSerial) {
  auto v = serial_value("00000A1B2C3D4E5F");
  // Stops the test here on failure, since the lines below dereference the optional.
  ASSERT_TRUE(v);
  // The low 40 bits of the serial, 1B to 5F, follow three fixed bytes. The next higher byte, 0A,
  // does not fit and appears in the NGUID instead, just before its embedded copy of the EUI-64.
  EXPECT_EQ(make_eui64(*v),
            (std::array<uint8_t, 8>{0x65, 0xA1, 0xD3, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_EQ(make_nguid(*v),
            (std::array<uint8_t, 16>{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, 0x0A, 0x65, 0xA1,
                                     0xD3, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  // Leading space and a 0x prefix are accepted. Sixteen f digits are the largest value that fits;
  // a seventeenth digit overflows and yields no value, as does text that is not hexadecimal.
  EXPECT_EQ(serial_value(" 0x1f"), 0x1fu);
  EXPECT_EQ(serial_value("ffffffffffffffff"), ~0ull);
  EXPECT_FALSE(serial_value("10000000000000000"));
  EXPECT_FALSE(serial_value("xyz"));
  EXPECT_FALSE(serial_value(""));
}

TEST(VirtualDriveRecord, Layout) {
  VirtualDriveRecordFields f;
  f.block_offset = 3;
  f.block_num = 6;
  f.dg_id = 1;
  f.vd_id = 2;
  f.ready = true;
  f.transfer = vd_transfer(tvapi::DGM_RAID5, 4, 1);
  // At 222 characters the name fills bytes 68 to 289, leaving byte 290 for its NUL directly before
  // the model at 291.
  f.nqn = std::string(222, 'n');
  f.model = "Model";
  f.serial = std::string(20, 'S');
  f.fw_rev = "1.0";
  f.serial_number = 0x0A1B2C3D4E5Full;
  f.not_raid0 = true;
  f.no_kmem_member = true;
  auto r = build_vd_create_record(f);
  EXPECT_EQ(At<uint64_t>(r, 0), 3u);
  EXPECT_EQ(At<uint64_t>(r, 8), 6u);
  EXPECT_EQ(At<int32_t>(r, 16), 1);
  EXPECT_EQ(At<int32_t>(r, 20), 2);
  EXPECT_EQ(At<uint32_t>(r, 24), 1u);
  EXPECT_EQ(At<uint32_t>(r, 28), 372u);
  EXPECT_EQ(At<uint32_t>(r, 32), 2u);
  EXPECT_EQ(r[68 + 221], 'n');
  EXPECT_EQ(r[68 + 222], 0);  // the NQN keeps its NUL
  // Model, serial and firmware revision are padded with spaces to 40, 20 and 8 bytes. The
  // 20-character serial fills its field completely, so these fields have no terminator to rely on.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[291]), 40),
            "Model" + std::string(35, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[331]), 20), std::string(20, 'S'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[351]), 8), "1.0     ");
  // The NGUID starts at 359 and the EUI-64 follows its 16 bytes at 375, in the byte order the
  // identity test expects.
  EXPECT_EQ(r[359 + 1], 0xAB);
  EXPECT_EQ(r[375], 0x65);
  EXPECT_EQ(r[382], 0x5F);
  // This is the transfer shift, 6 for RAID5 with four members as in the transfer table.
  EXPECT_EQ(r[383], 6);
  EXPECT_EQ(r[384], 1);
  EXPECT_EQ(r[385], 0);
  EXPECT_EQ(r[386], 1);
  // The gaps at 36 to 67 and 387 to 391 must stay zero, so a field that grows or moves into them
  // is caught here.
  for (size_t i = 36; i < 68; ++i) EXPECT_EQ(r[i], 0) << i;
  for (size_t i = 387; i < 392; ++i) EXPECT_EQ(r[i], 0) << i;
}

}  // namespace
}  // namespace tolva
