// The size rule and the registration record of the drives the virtual NVMe
// controller driver serves as kernel block backends, and the size of a fake
// drive.

#ifndef TOLVA_ENGINE_RAID_BLOCK_GEOMETRY_H_
#define TOLVA_ENGINE_RAID_BLOCK_GEOMETRY_H_

#include <cstdint>
#include <string>

namespace tolva {

inline constexpr uint32_t kBlockQueues = 65;
inline constexpr uint64_t kMinBlockDeviceBytes = 134217728;  // 128 MiB
inline constexpr uint64_t kMetadataAreaBytes = 67108864;     // 64 MiB
inline constexpr uint64_t kFakeDriveSectors = 2147483648;    // 1 TiB

// min((size - 64 MiB) / 512, restricted when non-zero), rounded down to 8
// sectors. `size_bytes` is at least 128 MiB.
uint64_t block_usable_sectors(uint64_t size_bytes, uint64_t restricted_nr_sects);

// `restricted_nr_sects` when non-zero and at most 1 TiB, else 1 TiB, rounded
// down to 8 sectors.
uint64_t fake_usable_sectors(uint64_t restricted_nr_sects);

// The 776-byte IOCTL_BLK_CREATE record {kernel id 0, 65 queues, device path};
// false when the path does not fit its 768-byte NUL-terminated field.
bool fill_block_record(uint8_t* record, const std::string& dev_path);

// The device name the record holds.
std::string block_record_name(const uint8_t* record);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_BLOCK_GEOMETRY_H_
