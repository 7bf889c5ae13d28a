/*
 * Turns region reads and writes into internal_io requests at byte positions behind a drive's
 * usable space, and checks or wipes the configuration copy kept there. Region calls test the
 * drive's flag, the index and the length, in this order, before any request is made.
 * check_metadata reads the header, lets JudgeMetaCopy fetch the configuration through a callback
 * and turns the verdict into a log line, a result and, for some verdicts, an offline mark. Writes,
 * the wipe included, end in internal_write.
 */
#include "engine/raid/metadata_region.h"

#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/raid/enum_text.h"
#include "engine/raid/meta_header.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

// Covers the 4096 header bytes and the first 28672 bytes of the configuration region.
constexpr uint64_t kWipeLength = 32768;

bool HasNoMetadata(const MetadataDrive& drive) {
  return (drive.flags() & tvapi::PDF_NO_METADATA) != 0;
}

uint64_t UsableBytes(const MetadataDrive& drive) {
  return drive.usable_sectors() * kSectorSize;
}

bool ValidRegion(int index) {
  return index >= 0 && index < static_cast<int>(std::size(kMetadataRegions));
}

}  // namespace

int read_metadata_region(MetadataDrive& drive, int index, void* buffer, uint64_t length) {
  // A read from such a drive is an error, while write_metadata_region reports success: a reader
  // given 0 would go on to use a buffer that was not filled.
  if (HasNoMetadata(drive)) {
    spdlog::error("PD{}: can not internal read metadata in legacy PD", drive.pd_id());
    return -1;
  }
  if (!ValidRegion(index)) return -22;
  const MetadataRegion& region = kMetadataRegions[index];
  if (length > region.size) {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", drive.pd_id(),
                 region.name, length, region.size);
    return -132;
  }
  if (length == 0) {
    spdlog::warn("PD{}: Internal read size = 0", drive.pd_id());
    return 0;
  }
  // This also refuses a drive with 0 usable sectors, where the area would begin at byte 0.
  if (UsableBytes(drive) < length) {
    spdlog::error("PD{}: Internal read size = {} exceeds PD size = {}", drive.pd_id(), length,
                  UsableBytes(drive));
    return -132;
  }
  // With 1000 usable sectors, region 1 starts at 512000 + 4096 = byte 516096.
  return drive.internal_io(kInternalRead, buffer, UsableBytes(drive) + region.offset, length);
}

int write_metadata_region(MetadataDrive& drive, int index, const void* buffer, uint64_t length) {
  if (HasNoMetadata(drive)) {
    spdlog::debug("PD{}: skip internal write metadata in legacy PD", drive.pd_id());
    return 0;
  }
  if (!ValidRegion(index)) return -22;
  const MetadataRegion& region = kMetadataRegions[index];
  if (length > region.size) {
    spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", drive.pd_id(),
                 region.name, length, region.size);
    return -132;
  }
  return internal_write(drive, buffer, UsableBytes(drive) + region.offset, length);
}

int internal_write(MetadataDrive& drive, const void* buffer, uint64_t offset, uint64_t length) {
  if (length == 0) {
    spdlog::warn("PD{}: Internal write size = 0", drive.pd_id());
    return 0;
  }
  // Only the length is compared. Metadata offsets begin at the usable bytes, so holding the offset
  // to the same limit would refuse them all.
  if (UsableBytes(drive) < length) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", drive.pd_id(), length,
                  UsableBytes(drive));
    return -132;
  }
  // The request carries a mutable buffer; a write only reads from it.
  return drive.internal_io(kInternalWrite, const_cast<void*>(buffer), offset, length);
}

int check_metadata(MetadataDrive& drive, uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low,
                   const std::function<void()>& mark_offline) {
  const int32_t id = drive.pd_id();
  if (HasNoMetadata(drive)) {
    spdlog::debug("PD{}: skip checking metadata in legacy PD", id);
    return 0;
  }
  if (!is_pd_healthy(drive.state())) {
    spdlog::debug("PD{}: skip checking metadata in {} state", id,
                  pd_state_to_string(drive.state()));
    return 0;
  }
  auto offline = [&](const char* why) {
    spdlog::error("PD{}: {}; mark offline", id, why);
    mark_offline();
    return -22;
  };
  TolvaMetaHeader header;
  if (read_metadata_region(drive, kMetaHeaderRegion, &header, sizeof(header)) != 0) {
    return offline("failed to read metadata header");
  }
  // Reserved_1 has a meaning only behind a matching magic, so the magic is tested first. This only
  // logs; JudgeMetaCopy handles the older form itself.
  if (HasMetaMagic(header) && header.Reserved_1 != 0) {
    spdlog::debug("PD{}: detected old metadata format", id);
  }
  auto read_config = [&drive](uint64_t length, std::string* bytes) {
    // The string needs its full length first, as the read writes straight into data().
    bytes->assign(length, '\0');
    return read_metadata_region(drive, kMetaConfigRegion, bytes->data(), length) == 0;
  };
  uint64_t copy_epoch = 0;
  // ExpectedCopy takes uuid_low before uuid_high, the reverse of this function's parameters. Both
  // are uint64_t, so a swap would compile and show up as kForeign verdicts.
  switch (JudgeMetaCopy(&header, read_config, {epoch, uuid_low, uuid_high}, &copy_epoch)) {
    case MetaCopyVerdict::kNoCopy:
      return offline("invalid metadata header");
    case MetaCopyVerdict::kBadVersion:
      spdlog::warn("PD{}: invalid metadata version", id);
      return -22;
    case MetaCopyVerdict::kBadHeaderCrc:
      spdlog::warn("PD{}: invalid metadata checksum", id);
      return -22;
    case MetaCopyVerdict::kForeign:
      return offline("config UUID mismatch");
    // The header was read above, so this verdict concerns the configuration bytes: too long for
    // the region or not readable.
    case MetaCopyVerdict::kUnreadable:
      return offline("failed to read config in metadata");
    case MetaCopyVerdict::kBadConfigCrc:
      spdlog::warn("PD{}: invalid config checksum in metadata", id);
      return -22;
    case MetaCopyVerdict::kUndecodable:
      spdlog::warn("PD{}: failed to parse config in metadata", id);
      return -22;
    case MetaCopyVerdict::kOutdated:
      spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", id, copy_epoch, epoch);
      return -22;
    case MetaCopyVerdict::kAhead:
      spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", id, copy_epoch,
                   epoch);
      return -22;
    case MetaCopyVerdict::kCurrent:
      spdlog::debug("PD{}: config in metadata valid and up-to-date", id);
      return 0;
  }
  return -22;
}

int wipe_metadata(MetadataDrive& drive) {
  if (!is_pd_healthy(drive.state())) {
    spdlog::info("PD{}: Skip wiping PD metadata in {} state", drive.pd_id(),
                 pd_state_to_string(drive.state()));
    return 0;
  }
  std::vector<unsigned char> zeros(kWipeLength, 0);
  // Goes to internal_write directly, because write_metadata_region would refuse 32768 bytes for
  // the 4096-byte header region.
  return internal_write(drive, zeros.data(), UsableBytes(drive), zeros.size());
}

}  // namespace tolva
