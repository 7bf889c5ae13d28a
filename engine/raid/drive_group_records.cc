/*
 * Packs drive group facts into fixed byte layouts at hand-written offsets. The two kernel records
 * are built in zero-filled arrays and returned by value, whereas the staging record is updated in
 * place in a page the caller owns. All three cap the member list at kMaxGroupMembers, so surplus
 * members are dropped without an error. The kernel records carry a state class from
 * dg_state_class; the staging record carries the raw state.
 */
#include "engine/raid/drive_group_records.h"

#include <algorithm>
#include <cstring>

#include "engine/gpu/ipc_page.h"
#include "engine/raid/drive_group_state.h"

namespace tolva {
namespace {

template <typename T, size_t N>
void Put(std::array<uint8_t, N>& record, size_t offset, T value) {
  std::memcpy(record.data() + offset, &value, sizeof(T));
}

// Full lists end at 28 + 4 * 32 = 156 in the create record and at exactly 140 in the resume
// record, so raising the cap means resizing both.
template <size_t N>
void PutWords(std::array<uint8_t, N>& record, size_t offset, const std::vector<uint32_t>& words) {
  size_t count = std::min(words.size(), kMaxGroupMembers);
  for (size_t i = 0; i < count; ++i) Put<uint32_t>(record, offset + 4 * i, words[i]);
}

}  // namespace

// The mask keeps a negative or large state out of the id half: id 5 with state 1 gives 0x00050001.
uint32_t member_word(uint32_t kernel_id, int32_t state) {
  return kernel_id << 16 | (static_cast<uint32_t>(state) & 0xFFFF);
}

std::array<uint8_t, 160> build_dg_create_record(int32_t dg_id, uint64_t block_num,
                                                int32_t parity_count, int32_t mode, int32_t state,
                                                const std::vector<uint32_t>& member_words) {
  std::array<uint8_t, 160> r{};
  Put<int32_t>(r, 0, dg_id);
  Put<uint64_t>(r, 8, block_num);
  Put<uint8_t>(r, 16, static_cast<uint8_t>(parity_count));
  // The same cap as in PutWords keeps this count equal to the number of words stored.
  Put<uint8_t>(r, 17, static_cast<uint8_t>(std::min(member_words.size(), kMaxGroupMembers)));
  Put<uint32_t>(r, 20, dg_state_class(state));
  Put<int32_t>(r, 24, mode);
  PutWords(r, 28, member_words);
  return r;
}

std::array<uint8_t, 140> build_dg_resume_record(int32_t dg_id, int32_t state, bool readonly,
                                                const std::vector<uint32_t>& member_words) {
  std::array<uint8_t, 140> r{};
  Put<int32_t>(r, 0, dg_id);
  Put<uint32_t>(r, 4, dg_state_class(state));
  Put<uint32_t>(r, 8, readonly ? 1 : 0);
  PutWords(r, 12, member_words);
  return r;
}

size_t staging_record_offset(int32_t dg_id) {
  return ipc::kStagingRecords + static_cast<size_t>(dg_id) * ipc::kRecordSize;
}

void write_staging_record(uint8_t* page, int32_t dg_id, const StagingRecord& record) {
  const size_t base = staging_record_offset(dg_id);
  ipc::Store<uint16_t>(page, base + 0, static_cast<uint16_t>(record.mode));
  ipc::Store<uint64_t>(page, base + 16, record.block_num);
  // An offline group gets a zero member count, and its older state, position and member entries
  // stay in the page.
  if (!record.online) {
    ipc::Store<uint8_t>(page, base + 4, 0);
    return;
  }
  size_t count = std::min(record.members.size(), kMaxGroupMembers);
  ipc::Store<uint8_t>(page, base + 4, static_cast<uint8_t>(count));
  ipc::Store<uint16_t>(page, base + 2, static_cast<uint16_t>(record.state));
  ipc::Store<uint64_t>(page, base + 24, record.position);
  // Bit 0 alone belongs to this function, so the byte is read first to preserve the other seven
  // bits.
  uint8_t flag_byte = ipc::Load<uint8_t>(page, base + 6);
  flag_byte = static_cast<uint8_t>((flag_byte & ~1u) | (record.readonly ? 1u : 0u));
  ipc::Store<uint8_t>(page, base + 6, flag_byte);
  ipc::Store<uint8_t>(page, base + 7, record.zero_init ? 1 : 0);
  ipc::Store<uint8_t>(page, base + 5, record.check_policy);
  ipc::Store<uint8_t>(page, base + 8, record.speed);
  for (size_t i = 0; i < count; ++i) {
    const StagingMember& m = record.members[i];
    const size_t at = base + 32 + 8 * i;
    ipc::Store<uint8_t>(page, at + 0, m.kernel_id);
    ipc::Store<uint8_t>(page, at + 1, m.state);
    ipc::Store<uint8_t>(page, at + 2, m.type);
    // Two 4-bit fields share the byte: shift 9 and queue length 6 give 0x96.
    ipc::Store<uint8_t>(page, at + 3, static_cast<uint8_t>((m.lba_shift << 4) | (m.qlen & 15)));
    ipc::Store<uint32_t>(page, at + 4, m.nsid);
  }
}

}  // namespace tolva
