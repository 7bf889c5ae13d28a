#include "engine/raid/metadata_region.h"

#include <vector>

#include <spdlog/spdlog.h>

#include "engine/host/meta_header.h"
#include "engine/raid/enum_text.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

constexpr uint64_t kWipeLength = 32768;

bool HasNoMetadata(const MetadataDrive& drive) {
  return (drive.flags() & tvapi::PDF_NO_METADATA) != 0;
}

uint64_t UsableBytes(const MetadataDrive& drive) { return drive.usable_sectors() * kSectorSize; }

bool ValidRegion(int index) {
  return index >= 0 && index < static_cast<int>(std::size(kMetadataRegions));
}

}  // namespace

int read_metadata_region(MetadataDrive& drive, int index, void* buffer, uint64_t length) {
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
  if (UsableBytes(drive) < length) {
    spdlog::error("PD{}: Internal read size = {} exceeds PD size = {}", drive.pd_id(), length,
                  UsableBytes(drive));
    return -132;
  }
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
  if (UsableBytes(drive) < length) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", drive.pd_id(), length,
                  UsableBytes(drive));
    return -132;
  }
  // The request carries a mutable buffer; a write only reads from it.
  return drive.internal_io(kInternalWrite, const_cast<void*>(buffer), offset, length);
}

int wipe_metadata(MetadataDrive& drive) {
  if (!is_pd_healthy(drive.state())) {
    spdlog::info("PD{}: Skip wiping PD metadata in {} state", drive.pd_id(),
                 pd_state_to_string(drive.state()));
    return 0;
  }
  std::vector<unsigned char> zeros(kWipeLength, 0);
  return internal_write(drive, zeros.data(), UsableBytes(drive), zeros.size());
}

}  // namespace tolva
