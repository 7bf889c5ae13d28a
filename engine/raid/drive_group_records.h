// The records that describe a drive group to the kernel driver (the 160-byte
// create record and the 140-byte resume record) and to the GPU kernels (the
// 288-byte staging record in the IPC page). Little-endian; bytes not named
// are zero in the kernel records and untouched in the staging record.

#ifndef TOLVA_ENGINE_RAID_DRIVE_GROUP_RECORDS_H_
#define TOLVA_ENGINE_RAID_DRIVE_GROUP_RECORDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolva {

constexpr size_t kMaxGroupMembers = 32;

// A member as the kernel records carry it: kernel id << 16 | state.
uint32_t member_word(uint32_t kernel_id, int32_t state);

// IOCTL_DG_CREATE: id, size in 4 KiB blocks, parity count, member count,
// state class, mode, member words.
std::array<uint8_t, 160> build_dg_create_record(int32_t dg_id, uint64_t block_num,
                                                int32_t parity_count, int32_t mode, int32_t state,
                                                const std::vector<uint32_t>& member_words);

// IOCTL_DG_RESUME: id, state class, read-only, member words (32-bit fields
// at 0, 4 and 8, the words from 12).
std::array<uint8_t, 140> build_dg_resume_record(int32_t dg_id, int32_t state, bool readonly,
                                                const std::vector<uint32_t>& member_words);

// One member entry of the staging record.
struct StagingMember {
  uint8_t kernel_id = 0;
  uint8_t state = 0;  // PhysicalDriveState
  uint8_t type = 0;   // PhysicalDriveType, | 0x80 backend, | 0x40 kernel memory
  uint8_t lba_shift = 0;
  uint8_t qlen = 0;
  uint32_t nsid = 0;
};

// What one publication writes into the staging record.
struct StagingRecord {
  int32_t mode = 0;
  uint64_t block_num = 0;
  bool online = false;  // the rest is written only for an online group
  int32_t state = 0;
  uint8_t check_policy = 0;  // CCPolicy of a check running on the group
  bool readonly = false;
  bool zero_init = false;
  uint8_t speed = 0;
  uint64_t position = 0;
  std::vector<StagingMember> members;
};

// Offset of drive group `dg_id`'s staging record in the IPC page.
size_t staging_record_offset(int32_t dg_id);

// Writes `record` into the staging record of `dg_id` in `page` (4096 bytes).
void write_staging_record(uint8_t* page, int32_t dg_id, const StagingRecord& record);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_DRIVE_GROUP_RECORDS_H_
