/*
 * Computes where the metadata area of a drive begins, builds the header for a save and judges a
 * copy read back. The header checksum covers the size and checksum of the configuration, so
 * judging tests the header first, then the configuration bytes, and only then decodes them and
 * compares epochs. The configuration is read through the caller's function, so nothing here does
 * drive I/O itself.
 */
#include "engine/raid/meta_header.h"

#include <cstring>

#include <zlib.h>

#include "tolvaapi_private.pb.h"

namespace tolva {

uint64_t MetadataUsableSectors(uint64_t capacity_sectors, uint64_t restricted_nr_sects) {
  uint64_t rounded = capacity_sectors & ~uint64_t{7};
  uint64_t usable = rounded > kMetadataAreaSectors ? rounded - kMetadataAreaSectors : 0;
  // With capacity 1000000 the area leaves 868928 sectors; a restriction of 500003 is below that
  // and gives 500000. A restriction can only lower the result, so 0 usable sectors stay 0.
  if (restricted_nr_sects != 0 && restricted_nr_sects < usable) {
    usable = restricted_nr_sects & ~uint64_t{7};
  }
  return usable;
}

uint64_t MetadataAreaOffsetForCapacity(uint64_t capacity_bytes) {
  // 4096 bytes are the 8 sectors used in MetadataUsableSectors, so both give the same place for a
  // drive without a restriction.
  uint64_t rounded = capacity_bytes & ~uint64_t{4095};
  uint64_t area = kMetadataAreaSectors * kSectorSize;
  return rounded > area ? rounded - area : 0;
}

uint32_t MetaCrc32(const void* data, size_t length) {
  // zlib takes 32-bit lengths; feed larger buffers in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* bytes = static_cast<const Bytef*>(data);
  while (length > 0) {
    uInt piece = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(crc);
}

uint32_t MetaHeaderCrc(const TolvaMetaHeader& header) {
  return MetaCrc32(&header, offsetof(TolvaMetaHeader, HeaderCrc));
}

TolvaMetaHeader BuildMetaHeader(uint64_t timestamp, uint64_t uuid_low, uint64_t uuid_high,
                                std::string_view config) {
  TolvaMetaHeader header;
  // Zeroing comes first so that Reserved_1 is 0; any other value there would make JudgeMetaCopy
  // take the older form and skip the checksums.
  std::memset(&header, 0, sizeof(header));
  std::memcpy(header.Magic, kMetaMagic, sizeof(header.Magic));
  header.Version = kMetaHeaderVersion;
  header.Timestamp = timestamp;
  header.UuidLow = uuid_low;
  header.UuidHigh = uuid_high;
  header.TolvaConfSize = static_cast<uint32_t>(config.size());
  header.TolvaConfCrc = MetaCrc32(config.data(), config.size());
  header.HeaderCrc = MetaHeaderCrc(header);
  return header;
}

bool HasMetaMagic(const TolvaMetaHeader& header) {
  return std::memcmp(header.Magic, kMetaMagic, sizeof(header.Magic)) == 0;
}

MetaCopyVerdict JudgeMetaCopy(const TolvaMetaHeader* header, const ConfigRegionReader& read_config,
                              const ExpectedCopy& expected, uint64_t* copy_epoch) {
  if (header == nullptr) return MetaCopyVerdict::kUnreadable;
  if (!HasMetaMagic(*header)) return MetaCopyVerdict::kNoCopy;
  bool older_form = header->Reserved_1 != 0;
  uint64_t length = older_form ? header->Reserved_1 : header->TolvaConfSize;
  if (!older_form) {
    if (header->Version != kMetaHeaderVersion) return MetaCopyVerdict::kBadVersion;
    if (MetaHeaderCrc(*header) != header->HeaderCrc) return MetaCopyVerdict::kBadHeaderCrc;
    if (header->UuidLow != expected.uuid_low || header->UuidHigh != expected.uuid_high) {
      return MetaCopyVerdict::kForeign;
    }
  }
  std::string bytes;
  // In the older form no checksum has covered this length, so the region size bounds it before the
  // reader is asked for that many bytes.
  if (length > kMetadataRegions[kMetaConfigRegion].size || !read_config(length, &bytes) ||
      bytes.size() < length) {
    return MetaCopyVerdict::kUnreadable;
  }
  bytes.resize(length);
  if (!older_form && MetaCrc32(bytes.data(), bytes.size()) != header->TolvaConfCrc) {
    return MetaCopyVerdict::kBadConfigCrc;
  }
  tvapi::TolvaConfig config;
  if (!config.ParseFromString(bytes)) return MetaCopyVerdict::kUndecodable;
  *copy_epoch = config.config_epoch();
  if (config.config_epoch() < expected.epoch) return MetaCopyVerdict::kOutdated;
  if (config.config_epoch() > expected.epoch) return MetaCopyVerdict::kAhead;
  return MetaCopyVerdict::kCurrent;
}

}  // namespace tolva
