// The controller's features (Get/Set Features): their current values, the
// defaults a controller reset returns to, and which can change.

#ifndef TOLVA_SIM_NVME_SSD_FEATURE_SET_H_
#define TOLVA_SIM_NVME_SSD_FEATURE_SET_H_

#include <chrono>
#include <cstdint>
#include <map>

#include "sim/nvme_ssd/nvme_ssd_config.h"

namespace sim {

class FeatureSet {
 public:
  explicit FeatureSet(const NvmeSsdConfig& config);

  // Back to the defaults (controller reset).
  void Reset();

  bool Supported(uint8_t fid) const;
  // Dword 11 value of a feature kept as one dword.
  uint32_t Current(uint8_t fid) const;
  uint32_t Default(uint8_t fid) const;
  void Set(uint8_t fid, uint32_t value) { current_[fid] = value; }

  // Interrupt vector configuration: coalescing disabled per vector.
  bool CoalescingDisabled(uint16_t vector) const;
  void SetCoalescingDisabled(uint16_t vector, bool disabled);

  // Timestamp: milliseconds since 1970 as the host set it, advancing since.
  uint64_t TimestampMs() const;
  bool TimestampSetByHost() const { return timestamp_set_; }
  void SetTimestampMs(uint64_t ms);

  // Number of queues granted (zero based, as in the feature's dword).
  uint16_t SubmissionQueuesGranted() const { return Current(0x07) & 0xFFFF; }
  uint16_t CompletionQueuesGranted() const { return Current(0x07) >> 16; }

 private:
  std::map<uint8_t, uint32_t> defaults_;
  std::map<uint8_t, uint32_t> current_;
  uint64_t no_coalescing_ = 0;  // bit per vector
  bool timestamp_set_ = false;
  uint64_t timestamp_ms_ = 0;
  std::chrono::steady_clock::time_point timestamp_at_;
};

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_FEATURE_SET_H_
