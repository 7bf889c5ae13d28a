/*
 * Works out drive sizes in 512-byte sectors, and packs and reads the fixed-layout registration
 * record: id at byte 0, queue count at 4, path from 8.
 */
#include "engine/raid/block_geometry.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/kernel_requests.h"

namespace tolva {

uint64_t block_usable_sectors(uint64_t size_bytes, uint64_t restricted_nr_sects) {
  // The test keeps the unsigned subtraction from wrapping; 128 MiB gives 131072 sectors.
  uint64_t sectors = size_bytes > kMetadataAreaBytes ? (size_bytes - kMetadataAreaBytes) / 512 : 0;
  if (restricted_nr_sects != 0) sectors = std::min(sectors, restricted_nr_sects);
  // Clears the low three bits: 1003 becomes 1000.
  return sectors & ~7ull;
}

uint64_t fake_usable_sectors(uint64_t restricted_nr_sects) {
  uint64_t sectors = restricted_nr_sects != 0 && restricted_nr_sects <= kFakeDriveSectors
                         ? restricted_nr_sects
                         : kFakeDriveSectors;
  return sectors & ~7ull;
}

bool fill_block_record(uint8_t* record, const std::string& dev_path) {
  memset(record, 0, kBlockDriveRecordSize);
  uint32_t queues = kBlockQueues;
  memcpy(record + 4, &queues, 4);
  // The longest path is 767 bytes, as the zeroed last byte must end the text.
  if (dev_path.size() >= 768) return false;
  memcpy(record + 8, dev_path.data(), dev_path.size());
  return true;
}

std::string block_record_name(const uint8_t* record) {
  const char* name = reinterpret_cast<const char*>(record + 8);
  return std::string(name, strnlen(name, 768));
}

}  // namespace tolva
