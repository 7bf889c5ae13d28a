// The on-drive configuration copy: where the metadata area of a drive lies,
// its regions, the 4096-byte TolvaMetaHeader in front of the encoded
// configuration, and the rules by which the engine judges a copy.
//
// The engine writes the copy with every configuration save; an offline reader
// (the configuration restore) finds it from the drive's capacity alone. Both
// use this file, so the layout exists once.

#ifndef TOLVA_ENGINE_RAID_META_HEADER_H_
#define TOLVA_ENGINE_RAID_META_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolva {

// The metadata area: the last 64 MiB behind the space drive groups use.
inline constexpr uint64_t kSectorSize = 512;
inline constexpr uint64_t kMetadataAreaSectors = 131072;  // 64 MiB

struct MetadataRegion {
  const char* name;
  uint64_t offset;  // bytes from the start of the metadata area
  uint64_t size;    // bytes
};

inline constexpr int kMetaHeaderRegion = 0;
inline constexpr int kMetaConfigRegion = 1;
inline constexpr MetadataRegion kMetadataRegions[] = {
    {"TOLVA_METADATA_HEADER", 0, 4096},
    {"TOLVA_METADATA_CONFIG", 4096, 2097152},
};

// Usable sectors U of a drive (the metadata area starts at byte U x 512): the
// capacity rounded down to 8 sectors less 64 MiB (0 when not larger), or the
// restricted size rounded down to 8 sectors when that is below it.
// `restricted_nr_sects` 0 means no restriction.
uint64_t MetadataUsableSectors(uint64_t capacity_sectors, uint64_t restricted_nr_sects);

// Where a reader that knows only the capacity looks: the capacity rounded down
// to 4096 bytes, less 64 MiB; 0 when the drive is not larger than that.
uint64_t MetadataAreaOffsetForCapacity(uint64_t capacity_bytes);

inline constexpr char kMetaMagic[16] = "Tolvamark Magic";  // 15 bytes and a zero
inline constexpr uint64_t kMetaHeaderVersion = 1;

// Little-endian on disk, as laid out in memory on x86-64.
struct TolvaMetaHeader {
  char Magic[16];
  uint32_t Reserved_1;  // non-zero: older form, holding the config length
  uint32_t Reserved_2;
  uint64_t Version;
  uint64_t Timestamp;  // seconds since 1970-01-01 00:00 UTC
  uint64_t UuidLow;    // bytes 40..55: the configuration uuid in text order
  uint64_t UuidHigh;
  uint32_t TolvaConfSize;  // length of the encoded configuration in region 1
  uint32_t TolvaConfCrc;   // CRC-32 of those bytes
  uint32_t HeaderCrc;      // CRC-32 of header bytes 0..63
  uint8_t Rsvd[4028];
};
static_assert(sizeof(TolvaMetaHeader) == 4096);
static_assert(offsetof(TolvaMetaHeader, Version) == 24);
static_assert(offsetof(TolvaMetaHeader, UuidLow) == 40);
static_assert(offsetof(TolvaMetaHeader, TolvaConfSize) == 56);
static_assert(offsetof(TolvaMetaHeader, HeaderCrc) == 64);
static_assert(offsetof(TolvaMetaHeader, Rsvd) == 68);

// CRC-32 (IEEE, reflected, as zlib computes it) started from 0.
uint32_t MetaCrc32(const void* data, size_t length);

// CRC-32 of header bytes 0..63.
uint32_t MetaHeaderCrc(const TolvaMetaHeader& header);

// The header of one save: zeroes, magic, version 1, the time, the uuid pair,
// the size and CRC of `config` (the encoded configuration), and last the
// header CRC.
TolvaMetaHeader BuildMetaHeader(uint64_t timestamp, uint64_t uuid_low, uint64_t uuid_high,
                                std::string_view config);

bool HasMetaMagic(const TolvaMetaHeader& header);

// How the engine judges the copy on one drive. Only kCurrent is accepted.
enum class MetaCopyVerdict {
  kUnreadable,    // region 0, or the configuration bytes, cannot be read
  kNoCopy,        // no magic
  kBadVersion,    // damaged: unknown header version
  kBadHeaderCrc,  // damaged: header checksum
  kForeign,       // the copy of another configuration
  kBadConfigCrc,  // damaged: configuration checksum
  kUndecodable,   // damaged: the bytes are no configuration
  kOutdated,      // an older epoch
  kAhead,         // a newer epoch than the loaded configuration
  kCurrent,
};

// The loaded configuration a copy is judged against.
struct ExpectedCopy {
  uint64_t epoch = 0;
  uint64_t uuid_low = 0;
  uint64_t uuid_high = 0;
};

// Reads `length` bytes from the start of region 1; false when it cannot.
using ConfigRegionReader = std::function<bool(uint64_t length, std::string* bytes)>;

// Judges one copy by the first rule that applies. `header` is nullptr when
// region 0 could not be read. An older-form header (Reserved_1 != 0) skips the
// version, checksum and uuid tests. `*copy_epoch` receives the decoded
// configuration's epoch when it decoded.
MetaCopyVerdict JudgeMetaCopy(const TolvaMetaHeader* header, const ConfigRegionReader& read_config,
                              const ExpectedCopy& expected, uint64_t* copy_epoch);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_META_HEADER_H_
