#include "engine/host/nvme_capabilities.h"

#include <cstdint>

namespace tolva {
namespace {

constexpr uint32_t kLimitsUnknown = 0xDEADBEEF;
constexpr uint32_t kMinQueueLength = 256;

}  // namespace

std::string CheckNvmeCapabilities(const NvmeCtrlLimits& limits) {
  if (limits.queue_length == kLimitsUnknown) return "";
  // MDTS 0 is no limit; 5 (32 pages) and up carry whole stripes.
  if (limits.mdts >= 1 && limits.mdts <= 4)
    return "MDTS is too small: " + std::to_string(1u << limits.mdts) + " pages";
  if (limits.mpsmin != 0) return "MPSMIN is not supported: " + std::to_string(limits.mpsmin);
  if (limits.queue_length >= kMinQueueLength) {
    if (limits.lba_shift == 9 || limits.lba_shift == 12) return "";
    // A shift this large is no block size a drive reports; it is named as
    // the drive gave it rather than shifted out of range.
    if (limits.lba_shift >= 64)
      return "LBA size is not supported: 2^" + std::to_string(limits.lba_shift);
    return "LBA size is not supported: " + std::to_string(uint64_t{1} << limits.lba_shift);
  }
  return "queue len is too small: " + std::to_string(limits.queue_length);
}

std::string Trim(const std::string& text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace tolva
