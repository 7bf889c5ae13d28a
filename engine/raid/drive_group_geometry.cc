/*
 * Pure arithmetic that converts between member sizes, group capacity and virtual drive sizes for
 * each RAID mode, and derives virtual drive identities. Sectors count 8 to a 4096-byte block. The
 * size functions check the layout first and return 0 when it is invalid.
 */
#include "engine/raid/drive_group_geometry.h"

#include <fmt/format.h>

#include "tolvaapi_public.pb.h"

namespace tolva {

bool drive_group_layout_valid(int32_t mode, uint64_t members) {
  switch (mode) {
    case tvapi::DGM_RAID0:
      return members >= 1;
    case tvapi::DGM_RAID1:
      return members >= 2;
    case tvapi::DGM_RAID10:
      return members >= 2 && members % 2 == 0;
    case tvapi::DGM_RAID5:
      return members >= 3;
    case tvapi::DGM_RAID6:
      return members >= 4;
    default:
      return false;
  }
}

uint64_t DriveGroupBlocks(int32_t mode, uint64_t smallest_sectors, uint64_t members) {
  if (!drive_group_layout_valid(mode, members)) return 0;
  uint64_t blocks = smallest_sectors / 8;
  switch (mode) {
    case tvapi::DGM_RAID1:
      return blocks;
    case tvapi::DGM_RAID10:
      // Dividing by 16 covers 8 sectors per block and two copies: 4 members of 1000 sectors give 4
      // * 62 = 248 blocks.
      return members * (smallest_sectors / 16);
    default:
      return static_cast<uint64_t>(data_pd_count(mode, members)) * blocks;
  }
}

// RAID10 counts all members, not half. Unknown modes give -1, so callers validate before casting
// to unsigned.
int64_t data_pd_count(int32_t mode, uint64_t members) {
  auto n = static_cast<int64_t>(members);
  switch (mode) {
    case tvapi::DGM_RAID0:
    case tvapi::DGM_RAID10:
      return n;
    case tvapi::DGM_RAID1:
      return 1;
    case tvapi::DGM_RAID5:
      return n - 1;
    case tvapi::DGM_RAID6:
      return n - 2;
    default:
      return -1;
  }
}

int32_t parity_count_of(int32_t mode) {
  if (mode == tvapi::DGM_RAID5) return 1;
  if (mode == tvapi::DGM_RAID6) return 2;
  return 0;
}

uint64_t required_pd_sectors(int32_t mode, uint64_t members, uint64_t block_num) {
  if (!drive_group_layout_valid(mode, members)) return 0;
  switch (mode) {
    case tvapi::DGM_RAID1:
      return block_num * 8;
    case tvapi::DGM_RAID10:
      return (2 * block_num / members) * 8;
    default:
      // A valid layout has at least one data drive, so the divisor is never 0.
      return block_num / static_cast<uint64_t>(data_pd_count(mode, members)) * 8;
  }
}

uint64_t member_sectors(int32_t mode, uint64_t members, uint64_t block_num, bool zero_init) {
  uint64_t sectors = required_pd_sectors(mode, members, block_num);
  // Those 248 blocks need 992 sectors per member, halved to 496 here.
  if (mode == tvapi::DGM_RAID10 && !zero_init) return sectors / 2;
  return sectors;
}

uint64_t align_vd_blocks(int32_t mode, uint64_t members, uint64_t bytes, uint64_t* rounded_bytes) {
  *rounded_bytes = 0;
  if (!drive_group_layout_valid(mode, members)) return 0;
  uint64_t unit = static_cast<uint64_t>(data_pd_count(mode, members)) * 4096;
  // Rounds up to whole units: on RAID5 with 4 members the unit is 12288, so 20000 bytes become
  // 24576, or 6 blocks.
  uint64_t rounded = (bytes + unit - 1) / unit * unit;
  *rounded_bytes = rounded;
  return rounded / 4096;
}

uint64_t fnv1a64(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  // Unsigned char keeps bytes above 0x7F from sign-extending into the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string make_vd_identity(int32_t mode, const std::vector<std::string>& member_guids,
                             int32_t vd_id, uint64_t blocks) {
  // Any change to this text or its order changes every identity.
  std::string text = std::to_string(mode);
  for (const std::string& guid : member_guids) text += guid;
  text += std::to_string(vd_id);
  text += std::to_string(blocks);
  return fmt::format("{:016X}", fnv1a64(text));
}

}  // namespace tolva
