// A drive's metadata area: reads and writes of its regions (header,
// configuration copy), the raw internal write under them, and the wipe that
// erases the copy once a drive is no longer part of the configuration.

#ifndef TOLVA_ENGINE_RAID_METADATA_REGION_H_
#define TOLVA_ENGINE_RAID_METADATA_REGION_H_

#include <cstdint>
#include <functional>

namespace tolva {

// Types of an internal I/O request.
inline constexpr uint32_t kInternalRead = 0;
inline constexpr uint32_t kInternalWrite = 1;
inline constexpr uint32_t kInternalFlush = 2;

// What the metadata operations need of a physical drive.
class MetadataDrive {
 public:
  virtual ~MetadataDrive() = default;

  virtual int32_t pd_id() const = 0;
  // The metadata area starts at byte usable_sectors() x 512.
  virtual uint64_t usable_sectors() const = 0;
  virtual uint32_t flags() const = 0;  // PhysicalDriveFlag bits
  virtual int32_t state() const = 0;   // PhysicalDriveState
  // One request of `type` for `length` bytes at byte `offset` of the drive:
  // 0 or a negative result.
  virtual int internal_io(uint32_t type, void* buffer, uint64_t offset, uint64_t length) = 0;
};

// Reads `length` bytes from the start of region `index`. 0, the internal_io
// result, -1 for a drive without metadata, -132 when the length exceeds the
// region or the drive.
int read_metadata_region(MetadataDrive& drive, int index, void* buffer, uint64_t length);

// Writes `length` bytes at the start of region `index`. 0 (also, writing
// nothing, for a drive without metadata), the internal_write result, or -132
// when the length exceeds the region.
int write_metadata_region(MetadataDrive& drive, int index, const void* buffer, uint64_t length);

// Writes `length` bytes at byte `offset` of the drive. 0, the internal_io
// result, or -132 when the length exceeds the drive's usable bytes.
int internal_write(MetadataDrive& drive, const void* buffer, uint64_t offset, uint64_t length);

// Judges the configuration copy of a restored drive against the loaded
// configuration (its epoch and uuid pair). 0 when the copy is current or the
// check does not apply (a drive without metadata or not healthy), else -22.
// An unreadable area, a missing copy and another configuration's copy also
// call `mark_offline`; a damaged, outdated or newer copy is only reported, and
// the next save replaces it.
int check_metadata(MetadataDrive& drive, uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low,
                   const std::function<void()>& mark_offline);

// On a healthy drive, writes zeros over the metadata area's first 32 KiB,
// taking away the header; any other drive is untouched. 0 or what
// internal_write returned.
int wipe_metadata(MetadataDrive& drive);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_METADATA_REGION_H_
